// Validation of request input into typed values. Each reader records every problem it finds and
// finish() throws one ValidationError (422) listing all of them, so a client sees every bad field at
// once. The rules follow lax JSON-schema coercion as the desktop frontend knows it:
//   string  : JSON strings only                        -> "string_type", "Input should be a valid string"
//   integer : integers, floats with no fraction, decimal strings (blanks around, "5.00" allowed)
//                                                      -> "int_type" / "int_parsing" / "int_from_float",
//                                                         "int_parsing_size" beyond 64 bits
//   number  : integers, floats, numeric strings         -> "float_type" / "float_parsing"
//   boolean : true/false, 0/1, and the strings "true","false","1","0","yes","no","on","off","t","f","y","n"
//             (any case)                               -> "bool_type" / "bool_parsing"
//   missing required field                             -> "missing", "Field required"
//   explicit null for a non-optional field             -> the type's error
// required_*: absent -> "missing". optional_*: absent or null -> nullopt. *_or: absent -> the
// fallback, null -> the type's error (use optional_*(...).value_or(...) for a nullable default).
// A value that fails records its issue and the call returns the fallback (or an empty value).
// Readers are not thread-safe; use one per request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/request.h"

namespace corvantis::http {

class Validator {
 public:
  void add(ValidationIssue issue) { issues_.push_back(std::move(issue)); }
  bool ok() const { return issues_.empty(); }
  // Throws ValidationError when any issue was recorded.
  void finish() const;

 private:
  std::vector<ValidationIssue> issues_;
};

// Reads a JSON object body. The body is parsed only when Content-Type is application/json or
// application/<x>+json; any other body (or none) is taken as not JSON, so a cross-site form or
// text/plain post can never pass for a JSON call. A body that is missing, not JSON or not an object
// records one issue ("missing" at ["body"] for an empty or null body; "json_invalid" at ["body", <byte
// offset>] with ctx {"error": <reason>}; "model_attributes_type" at ["body"] with the value, or the
// raw text of a non-JSON body) and every field read after that yields its fallback without issues.
class BodyReader {
 public:
  BodyReader(const Request& request, Validator& validator);
  // Reads an object nested in the body (a list element, a sub-object): issues are located under
  // `loc`, for example ["body", "items", 0]. A value that is not an object records one issue at `loc`.
  BodyReader(const core::Json& object, core::Json loc, Validator& validator);

  std::string required_string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);  // absent or null -> nullopt
  std::string string_or(std::string_view key, std::string_view fallback);
  long long required_int(std::string_view key);
  std::optional<long long> optional_int(std::string_view key);
  long long int_or(std::string_view key, long long fallback);
  std::optional<double> optional_number(std::string_view key);
  double number_or(std::string_view key, double fallback);
  bool required_bool(std::string_view key);
  std::optional<bool> optional_bool(std::string_view key);
  bool bool_or(std::string_view key, bool fallback);
  // Objects and arrays are taken as they are ("dict_type" / "list_type" otherwise).
  std::optional<core::Json> optional_object(std::string_view key);
  std::optional<core::Json> optional_array(std::string_view key);
  std::optional<std::vector<std::string>> optional_string_list(std::string_view key);
  // Any JSON value, unchecked; nullopt when absent.
  std::optional<core::Json> optional_any(std::string_view key);

  // The parsed body (an empty object when it was unusable).
  const core::Json& json() const { return body_; }
  bool usable() const { return usable_; }

 private:
  Validator& validator_;
  core::Json body_;
  core::Json loc_;
  bool usable_ = false;
};

// Reads query parameters with the same coercion rules; issues have loc ["query", name].
class QueryReader {
 public:
  QueryReader(const Request& request, Validator& validator);

  std::string required_string(std::string_view name);
  std::optional<std::string> optional_string(std::string_view name);
  std::string string_or(std::string_view name, std::string_view fallback);
  long long int_or(std::string_view name, long long fallback);
  std::optional<long long> optional_int(std::string_view name);
  bool bool_or(std::string_view name, bool fallback);

 private:
  const Request& request_;
  Validator& validator_;
};

}  // namespace corvantis::http
