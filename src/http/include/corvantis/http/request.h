// An incoming request as route handlers see it: fully read, immutable.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/http/headers.h"

namespace corvantis::http {

struct MultipartForm;

// Query parameters, percent-decoded ("+" is a space), in order, repeated names kept.
class QueryParams {
 public:
  QueryParams() = default;
  explicit QueryParams(std::string_view raw_query);
  std::optional<std::string> get(std::string_view name) const;  // first value
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string method;   // upper case: "GET", "POST", ...
  std::string target;   // as sent: "/api/x?y=1"
  std::string path;     // percent-decoded path without the query
  QueryParams query;
  Headers headers;
  std::string body;     // empty for multipart routes (see form)
  std::map<std::string, std::string, std::less<>> path_params;
  std::string remote_address;
  // Set only on routes registered with a multipart limit: the parsed form.
  std::shared_ptr<const MultipartForm> form;

  // The value of a path parameter of the matched route. Throws std::out_of_range for a name the
  // route's pattern does not have (a programming error).
  const std::string& param(std::string_view name) const;
};

// Percent-decoding of one path segment or query component; nullopt on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);
std::string percent_encode(std::string_view text);

}  // namespace corvantis::http
