/*
 * Builders for HttpRequest and lookups on HttpResponse, with header names compared without regard
 * to letter case.
 */
#include "corvantis/net/transport.h"

#include <algorithm>
#include <cctype>

namespace corvantis::net {
namespace {

// Case-insensitive header name comparison.
bool same_name(std::string_view a, std::string_view b) {
  // Names of different length never match; each byte goes through unsigned char so tolower always
  // gets a valid argument.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

HttpRequest& HttpRequest::json(const core::Json& value) {
  body = core::dump_json(value);
  // Any earlier Content-Type in any letter case is removed first, so the request ends up with
  // exactly one.
  std::erase_if(headers, [](const auto& field) { return same_name(field.first, "Content-Type"); });
  headers.emplace_back("Content-Type", "application/json");
  return *this;
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  // Appends without replacing, so repeated names are all kept.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return {};
}

core::Json HttpResponse::json() const { return core::parse_json_or_discarded(body); }

}  // namespace corvantis::net
