/*
 * Turns JSON request bodies and query strings into typed values, collecting every problem into a
 * Validator instead of stopping at the first. BodyReader parses the body once, or wraps an
 * existing object for nested readers. Each accessor finds a key, coerces it with the coerce
 * overloads and, on failure, records an issue whose loc is the reader's prefix plus the key. A
 * reader whose input was unusable returns defaults without adding further issues, so one bad body
 * yields one issue. Validator::finish() then throws ValidationError carrying all collected issues.
 */
#include "corvantis/http/validation.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>

#include "corvantis/core/text.h"

namespace corvantis::http {
namespace {

using core::Json;

// A problem's type and message both point at string literals, which lets the constants below be
// constexpr.
struct Problem {
  const char* type;
  const char* msg;
};

constexpr Problem kStringType{"string_type", "Input should be a valid string"};
constexpr Problem kIntType{"int_type", "Input should be a valid integer"};
constexpr Problem kIntParsing{"int_parsing", "Input should be a valid integer, unable to parse string as an integer"};
constexpr Problem kIntFromFloat{"int_from_float", "Input should be a valid integer, got a number with a fractional part"};
constexpr Problem kIntTooBig{"int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size"};
constexpr Problem kFloatType{"float_type", "Input should be a valid number"};
constexpr Problem kFloatParsing{"float_parsing", "Input should be a valid number, unable to parse string as a number"};
constexpr Problem kBoolType{"bool_type", "Input should be a valid boolean"};
constexpr Problem kBoolParsing{"bool_parsing", "Input should be a valid boolean, unable to interpret input"};
constexpr Problem kDictType{"dict_type", "Input should be a valid dictionary"};
constexpr Problem kListType{"list_type", "Input should be a valid list"};

// "12", "-3", " 7 ", "5.000": a decimal integer, optionally with a zero fraction.
std::optional<Problem> parse_int_text(std::string_view text, long long& out) {
  // Trimming first lets surrounding whitespace through.
  text = core::trim(text);
  // A fraction passes only if it is all zeros: "5.000" becomes "5" and "5.01" fails. "5." also
  // passes, because all_of is true on an empty range.
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    std::string_view fraction = text.substr(dot + 1);
    if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c == '0'; })) return kIntParsing;
    text = text.substr(0, dot);
  }
  // One leading '+' is stripped. A second one, as in "++5", or an empty remainder, as in "+" or
  // ".", fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return kIntParsing;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The trailing-garbage check comes before the range check. from_chars consumes every digit even
  // when the value is out of range, so "99999999999999999999" reaches kIntTooBig, while "12a"
  // fails here.
  if (end != text.data() + text.size()) return kIntParsing;
  if (ec == std::errc::result_out_of_range) return kIntTooBig;
  return ec == std::errc() ? std::nullopt : std::optional<Problem>(kIntParsing);
}

std::optional<Problem> coerce(const Json& value, std::string& out) {
  if (!value.is_string()) return kStringType;
  out = value.get<std::string>();
  return std::nullopt;
}

std::optional<Problem> coerce(const Json& value, long long& out) {
  // Signed JSON integers pass straight through; unsigned ones are range-checked against LLONG_MAX
  // below.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<long long>();
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    if (value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) return kIntTooBig;
    out = static_cast<long long>(value.get<unsigned long long>());
    return std::nullopt;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // A float must be finite and whole: 3.0 gives 3, while 3.5 and NaN fail.
    if (!std::isfinite(d) || std::trunc(d) != d) return kIntFromFloat;
    // Both bounds are 2^63 as doubles. The upper bound is exclusive because 2^63 does not fit in
    // long long, while -2^63 does.
    if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return kIntTooBig;
    out = static_cast<long long>(d);
    return std::nullopt;
  }
  if (value.is_string()) return parse_int_text(value.get_ref<const std::string&>(), out);
  return kIntType;
}

std::optional<Problem> coerce(const Json& value, double& out) {
  // Any JSON number, integer or float, converts to double.
  if (value.is_number()) {
    out = value.get<double>();
    return std::nullopt;
  }
  if (!value.is_string()) return kFloatType;
  std::string_view text = core::trim(value.get_ref<const std::string&>());
  // from_chars rejects a leading '+', so one is stripped here. It does parse "inf" and "nan",
  // which the isfinite test then refuses, and "1e400" fails with a range error.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out))
    return kFloatParsing;
  return std::nullopt;
}

std::optional<Problem> coerce(const Json& value, bool& out) {
  if (value.is_boolean()) {
    out = value.get<bool>();
    return std::nullopt;
  }
  if (value.is_number()) {
    double d = value.get<double>();
    // Numbers convert only when exactly 0 or 1; 2 or 0.5 give kBoolParsing, not kBoolType.
    if (d != 0 && d != 1) return kBoolParsing;
    out = d == 1;
    return std::nullopt;
  }
  if (!value.is_string()) return kBoolType;
  // Matching is case-insensitive but untrimmed: "Yes" is true and "OFF" is false, while " true"
  // and "maybe" fail.
  std::string text = core::to_lower(value.get_ref<const std::string&>());
  static constexpr std::string_view kTrue[] = {"true", "1", "yes", "on", "t", "y"};
  static constexpr std::string_view kFalse[] = {"false", "0", "no", "off", "f", "n"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    out = true;
    return std::nullopt;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    out = false;
    return std::nullopt;
  }
  return kBoolParsing;
}

// The fifth field of an issue is null here; parse_body fills that slot only for JSON syntax
// errors.
void report(Validator& validator, const Problem& problem, Json loc, const Json& input) {
  validator.add({problem.type, std::move(loc), problem.msg, input, nullptr});
}

// On a failed coercion the input is reported at loc and nullopt is returned, so callers substitute
// their defaults.
template <typename T>
std::optional<T> read(Validator& validator, const Json& loc, const Json& value) {
  T out{};
  if (auto problem = coerce(value, out)) {
    report(validator, *problem, loc, value);
    return std::nullopt;
  }
  return out;
}

// A list of strings reports each bad item at its own index, as the frontend highlights items.
template <>
std::optional<std::vector<std::string>> read(Validator& validator, const Json& loc, const Json& value) {
  // Items are not coerced, and every non-string item is reported, not only the first. Example:
  // ["a", 1, "b", null] reports at loc+[1] and loc+[3] and yields nullopt.
  if (!value.is_array()) {
    report(validator, kListType, loc, value);
    return std::nullopt;
  }
  std::vector<std::string> out;
  bool ok = true;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i].is_string()) {
      out.push_back(value[i].get<std::string>());
      continue;
    }
    Json item_loc = loc;
    item_loc.push_back(i);
    report(validator, kStringType, std::move(item_loc), value[i]);
    ok = false;
  }
  if (!ok) return std::nullopt;
  return out;
}

// The prefix is copied so the reader's own loc stays unchanged: ["body"] with "name" gives
// ["body","name"].
Json field_loc(const Json& prefix, std::string_view key) {
  Json loc = prefix;
  loc.push_back(std::string(key));
  return loc;
}

const Json* find_field(const Json& body, std::string_view key) {
  auto it = body.find(std::string(key));
  return it == body.end() ? nullptr : &*it;
}

}  // namespace

void Validator::finish() const {
  if (!issues_.empty()) throw ValidationError(issues_);
}

// ---- body -------------------------------------------------------------------------------------

namespace {

// application/json or application/<subtype>+json, parameters allowed. Only these are parsed, so a
// cross-site "simple" request (text/plain, forms) can never pass for a JSON call.
bool is_json_media_type(std::optional<std::string_view> content_type) {
  // Parameters after ';' are cut, then the rest is trimmed and lowercased, so "Application/JSON;
  // charset=utf-8" matches.
  if (!content_type) return false;
  std::string type = core::to_lower(core::trim(content_type->substr(0, content_type->find(';'))));
  constexpr std::string_view kPrefix = "application/";
  constexpr std::string_view kSuffix = "+json";
  if (type == "application/json") return true;
  // A +json subtype needs a non-empty name and no further '/': "application/problem+json" passes,
  // while "application/+json" is too short.
  return type.size() > kPrefix.size() + kSuffix.size() && type.starts_with(kPrefix) && type.ends_with(kSuffix) &&
         type.find('/', kPrefix.size()) == std::string::npos;
}

// A short reason for a JSON syntax error, worded as the frontend is used to.
std::string syntax_reason(std::string_view parser_message) {
  // Needles are tried in order and the first match wins, so the "object key" and "object
  // separator" needles must stay ahead of the plain "while parsing object".
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"; expected end of input", "Extra data"},
      {"control character", "Invalid control character at"},
      {"missing closing quote", "Unterminated string starting at"},
      {"ill-formed UTF-8", "Invalid UTF-8"},
      {"after backslash", "Invalid \\escape"},
      {"'\\u'", "Invalid \\uXXXX escape"},
      {"surrogate", "Invalid \\uXXXX escape"},
      {"while parsing object key", "Expecting property name enclosed in double quotes"},
      {"while parsing object separator", "Expecting ':' delimiter"},
      {"while parsing object", "Expecting ',' delimiter"},
      {"while parsing array", "Expecting ',' delimiter"},
  };
  for (const auto& [needle, reason] : kReasons)
    if (parser_message.find(needle) != std::string_view::npos) return std::string(reason);
  // A message containing no known needle falls back to this reason.
  return "Expecting value";
}

ValidationIssue body_issue(const char* type, const char* msg, Json input) {
  return {type, Json::array({"body"}), msg, std::move(input), nullptr};
}

// Parses the request body as a JSON object into `out`; the one body-level issue otherwise.
std::optional<ValidationIssue> parse_body(const Request& request, Json& out) {
  constexpr const char* kNotObject = "Input should be a valid dictionary or object to extract fields from";
  // An empty body counts as a missing field, as does a literal JSON null below.
  if (request.body.empty()) return body_issue("missing", "Field required", nullptr);
  // For a refused media type, the body passed through core::utf8_replace is echoed as the input.
  if (!is_json_media_type(request.headers.get("Content-Type")))
    return body_issue("model_attributes_type", kNotObject, core::utf8_replace(request.body));
  // The bounded parse refuses documents nested deeper than a reply can carry them (copying and
  // rendering recurse once per level); a second parse names what is wrong with a refused one.
  out = core::parse_json_or_discarded(request.body);
  // If the unbounded parse below succeeds, the refusal was for depth, so the default reason stands
  // with offset 0.
  if (out.is_discarded()) {
    std::size_t offset = 0;
    std::string reason = "Document nested too deeply";
    try {
      out = Json::parse(request.body);
    } catch (const Json::parse_error& e) {
      // e.byte minus one, floored at 0 and clamped to the body size: byte 5 gives offset 4, and
      // byte 0 gives 0.
      offset = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, request.body.size());
      reason = syntax_reason(e.what());
    } catch (const Json::out_of_range&) {
      reason = "Number out of range";  // a float beyond double, such as 1e400
    }
    // This discards anything the unbounded parse produced, so the caller never receives a document
    // the bounded parse refused.
    out = Json();
    // The offset goes into loc after "body", and the reason goes into the fifth field.
    return ValidationIssue{"json_invalid", Json::array({"body", offset}), "JSON decode error", Json::object(),
                           Json{{"error", reason}}};
  }
  if (out.is_null()) return body_issue("missing", "Field required", nullptr);
  // An array, number or string is reported with itself as the input.
  if (!out.is_object()) return body_issue("model_attributes_type", kNotObject, std::move(out));
  return std::nullopt;
}

}  // namespace

// On any body issue, body_ stays an empty object and usable_ stays false, so every accessor
// returns its default silently.
BodyReader::BodyReader(const Request& request, Validator& validator)
    : validator_(validator), body_(Json::object()), loc_(Json::array({"body"})) {
  Json parsed;
  if (auto issue = parse_body(request, parsed)) {
    validator_.add(std::move(*issue));
    return;
  }
  body_ = std::move(parsed);
  usable_ = true;
}

// The loc is the caller's path, such as ["body","address"], so issues inside the nested object
// point there.
BodyReader::BodyReader(const Json& object, Json loc, Validator& validator)
    : validator_(validator), body_(Json::object()), loc_(std::move(loc)) {
  if (!object.is_object()) {
    validator_.add({"model_attributes_type", loc_, "Input should be a valid dictionary or object to extract fields from",
                    object, nullptr});
    return;
  }
  body_ = object;
  usable_ = true;
}

namespace {

// A missing key reports the whole object as input. A present null or bad value is reported by read
// and T{} is returned: required_int on {"n":"x"} adds int_parsing and returns 0.
template <typename T>
T required_field(Validator& validator, const Json& body, const Json& at, bool usable, std::string_view key) {
  if (!usable) return T{};
  const Json* value = find_field(body, key);
  if (!value) {
    validator.add({"missing", field_loc(at, key), "Field required", body, nullptr});
    return T{};
  }
  return read<T>(validator, field_loc(at, key), *value).value_or(T{});
}

template <typename T>
std::optional<T> optional_field(Validator& validator, const Json& body, const Json& at, bool usable, std::string_view key) {
  if (!usable) return std::nullopt;
  const Json* value = find_field(body, key);
  // Both absent and null mean not given, and both yield nullopt without an issue.
  if (!value || value->is_null()) return std::nullopt;
  return read<T>(validator, field_loc(at, key), *value);
}

template <typename T>
T field_or(Validator& validator, const Json& body, const Json& at, bool usable, std::string_view key, T fallback) {
  if (!usable) return fallback;
  const Json* value = find_field(body, key);
  // Only an absent key falls back silently. An explicit null fails coercion for every type, is
  // reported, and then the fallback is returned.
  if (!value) return fallback;
  return read<T>(validator, field_loc(at, key), *value).value_or(std::move(fallback));
}

std::optional<Json> optional_structure(Validator& validator, const Json& body, const Json& at, bool usable,
                                       std::string_view key, bool want_object) {
  if (!usable) return std::nullopt;
  const Json* value = find_field(body, key);
  if (!value || value->is_null()) return std::nullopt;
  // There is no coercion here: the value must already be an object or an array, and it is copied.
  if (want_object ? value->is_object() : value->is_array()) return *value;
  report(validator, want_object ? kDictType : kListType, field_loc(at, key), *value);
  return std::nullopt;
}

}  // namespace

std::string BodyReader::required_string(std::string_view key) {
  return required_field<std::string>(validator_, body_, loc_, usable_, key);
}
std::optional<std::string> BodyReader::optional_string(std::string_view key) {
  return optional_field<std::string>(validator_, body_, loc_, usable_, key);
}
std::string BodyReader::string_or(std::string_view key, std::string_view fallback) {
  return field_or<std::string>(validator_, body_, loc_, usable_, key, std::string(fallback));
}
long long BodyReader::required_int(std::string_view key) {
  return required_field<long long>(validator_, body_, loc_, usable_, key);
}
std::optional<long long> BodyReader::optional_int(std::string_view key) {
  return optional_field<long long>(validator_, body_, loc_, usable_, key);
}
long long BodyReader::int_or(std::string_view key, long long fallback) {
  return field_or<long long>(validator_, body_, loc_, usable_, key, fallback);
}
std::optional<double> BodyReader::optional_number(std::string_view key) {
  return optional_field<double>(validator_, body_, loc_, usable_, key);
}
double BodyReader::number_or(std::string_view key, double fallback) {
  return field_or<double>(validator_, body_, loc_, usable_, key, fallback);
}
bool BodyReader::required_bool(std::string_view key) {
  return required_field<bool>(validator_, body_, loc_, usable_, key);
}
std::optional<bool> BodyReader::optional_bool(std::string_view key) {
  return optional_field<bool>(validator_, body_, loc_, usable_, key);
}
bool BodyReader::bool_or(std::string_view key, bool fallback) {
  return field_or<bool>(validator_, body_, loc_, usable_, key, fallback);
}
std::optional<Json> BodyReader::optional_object(std::string_view key) {
  return optional_structure(validator_, body_, loc_, usable_, key, true);
}
std::optional<Json> BodyReader::optional_array(std::string_view key) {
  return optional_structure(validator_, body_, loc_, usable_, key, false);
}
std::optional<std::vector<std::string>> BodyReader::optional_string_list(std::string_view key) {
  return optional_field<std::vector<std::string>>(validator_, body_, loc_, usable_, key);
}
// Unlike the typed accessors, an explicit null is returned as a value, and nothing is ever
// reported.
std::optional<Json> BodyReader::optional_any(std::string_view key) {
  if (!usable_) return std::nullopt;
  const Json* value = find_field(body_, key);
  if (!value) return std::nullopt;
  return *value;
}

// ---- query ------------------------------------------------------------------------------------

namespace {

Json query_loc(std::string_view name) { return Json::array({"query", std::string(name)}); }

template <typename T>
std::optional<T> query_value(Validator& validator, const QueryParams& query, std::string_view name) {
  // The raw text is wrapped as a JSON string, so only the string branches of coerce apply: ?n=5.0
  // gives 5, and ?flag=yes gives true.
  auto raw = query.get(name);
  if (!raw) return std::nullopt;
  return read<T>(validator, query_loc(name), Json(*raw));
}

}  // namespace

QueryReader::QueryReader(const Request& request, Validator& validator) : request_(request), validator_(validator) {}

// Query strings need no coercion; only absence is reported, with null as the input.
std::string QueryReader::required_string(std::string_view name) {
  auto value = request_.query.get(name);
  if (!value) {
    validator_.add({"missing", query_loc(name), "Field required", nullptr, nullptr});
    return {};
  }
  return *value;
}
std::optional<std::string> QueryReader::optional_string(std::string_view name) { return request_.query.get(name); }
std::string QueryReader::string_or(std::string_view name, std::string_view fallback) {
  return request_.query.get(name).value_or(std::string(fallback));
}
// A present but invalid value is reported and the fallback is still returned; an absent one is
// silent.
long long QueryReader::int_or(std::string_view name, long long fallback) {
  return query_value<long long>(validator_, request_.query, name).value_or(fallback);
}
std::optional<long long> QueryReader::optional_int(std::string_view name) {
  return query_value<long long>(validator_, request_.query, name);
}
bool QueryReader::bool_or(std::string_view name, bool fallback) {
  return query_value<bool>(validator_, request_.query, name).value_or(fallback);
}

}  // namespace corvantis::http
