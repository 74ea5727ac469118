/*
 * Percent-decodes and percent-encodes URL text, splits a query string into decoded name/value
 * pairs kept in the order they were sent, and looks up the path parameters that routing stored on
 * a request. QueryParams goes through the lenient wrapper, while direct callers of percent_decode
 * get nullopt for a broken escape and decide for themselves.
 */
#include "corvantis/http/request.h"

#include <stdexcept>

namespace corvantis::http {

namespace {

// The value of one hex digit in either case, or -1 so that percent_decode rejects the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query components are decoded leniently: a malformed escape stays as it was sent.
std::string decode_query_component(std::string_view text) {
  auto decoded = percent_decode(text, true);
  return decoded ? std::move(*decoded) : std::string(text);
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two more characters, so a trailing "%4" (i + 2 equal to the size) fails
      // instead of reading past the end.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Only the RFC 3986 unreserved set passes through; any other byte becomes uppercase hex, e.g.
    // a space becomes "%20".
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

QueryParams::QueryParams(std::string_view raw_query) {
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped; a pair without '=' gets an empty value.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    entries_.emplace_back(decode_query_component(name), decode_query_component(value));
  }
}

std::optional<std::string> QueryParams::get(std::string_view name) const {
  // The first of duplicate names wins; all() returns each of them in order.
  for (const auto& [key, value] : entries_)
    if (key == name) return value;
  return std::nullopt;
}

std::vector<std::string> QueryParams::all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : entries_)
    if (key == name) values.push_back(value);
  return values;
}

// Throws rather than returning an empty string.
const std::string& Request::param(std::string_view name) const {
  auto it = path_params.find(name);
  if (it == path_params.end()) throw std::out_of_range("no path parameter named " + std::string(name));
  return it->second;
}

}  // namespace corvantis::http
