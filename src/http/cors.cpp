/*
 * Decides which browser origins and Host headers the HTTP server accepts, and writes the matching
 * CORS headers. origin_allowed admits tauri, http and https origins on three local hosts, with an
 * optional numeric port. add_cors_headers echoes an admitted Origin on ordinary responses, while
 * preflight_response answers OPTIONS preflights and gives 400 to other origins. host_allowed
 * parses the Host header with split_host and admits IP literals, localhost names, or the
 * configured and extra hosts.
 */
#include "corvantis/http/cors.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace corvantis::http {
namespace {

bool consume(std::string_view& text, std::string_view prefix) {
  // `text` advances only on a match, so a failed attempt leaves it untouched for the next
  // alternative; origin_allowed relies on this when it tries schemes and hosts in turn.
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_ipv4(const std::string& host) {
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

bool is_ipv6(const std::string& host) {
  in6_addr addr{};
  return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

// "a.b.localhost": one or more DNS labels in front of "localhost".
bool is_under_localhost(std::string_view host) {
  constexpr std::string_view kSuffix = ".localhost";
  // At least one character must come before ".localhost", so plain "localhost" fails here and
  // host_allowed tests it separately.
  if (host.size() <= kSuffix.size() || host.substr(host.size() - kSuffix.size()) != kSuffix) return false;
  std::string_view labels = host.substr(0, host.size() - kSuffix.size());
  std::size_t start = 0;
  // The loop runs while start <= size, so a trailing dot yields one more empty label and fails,
  // e.g. "a." or "a..b"; for "a.b" it checks "a" and "b", then start reaches 4 and the loop ends.
  while (start <= labels.size()) {
    std::size_t dot = std::min(labels.find('.', start), labels.size());
    std::string_view label = labels.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-') return false;
    start = dot + 1;
  }
  return true;
}

struct HostPort {
  std::string host;   // lower case, IPv6 without brackets
  bool bracketed = false;
};

// Splits "name[:port]" or "[v6][:port]"; nullopt when the text is not of that shape.
std::optional<HostPort> split_host(std::string_view text) {
  HostPort out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:8080" gives host "::1", bracketed, with port "8080"; an absent port becomes "0" so
    // the digit check below still passes.
    out.host = lower(text.substr(1, close - 1));
    out.bracketed = true;
    std::string_view rest = text.substr(close + 1);
    // Anything after ']' other than ":port" rejects the text.
    if (!rest.empty() && !consume(rest, ":")) return std::nullopt;
    port = rest.empty() ? std::string_view("0") : rest;
  } else {
    auto colon = text.rfind(':');
    // rfind takes the last colon, and substr(0, npos) keeps the whole text when there is none. A
    // host that still holds a colon, such as an unbracketed "::1", is rejected.
    out.host = lower(text.substr(0, colon));
    port = colon == std::string_view::npos ? std::string_view("0") : text.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) return std::nullopt;
  }
  // An empty host ("[]" or ":80") fails, and the port must have one to five digits; only its
  // length is checked, not its numeric value.
  if (out.host.empty() || !all_digits(port) || port.size() > 5) return std::nullopt;
  return out;
}

// `configured` may carry a port; only the names are compared.
bool same_host(const HostPort& candidate, std::string_view configured) {
  auto parsed = split_host(configured);
  // A bracketed configured name never matches, so IPv6 hosts are admitted only through
  // host_allowed's bracket branch.
  return parsed && !parsed->bracketed && parsed->host == candidate.host;
}

constexpr std::string_view kAllowMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

}  // namespace

bool origin_allowed(std::string_view origin) {
  if (!consume(origin, "tauri://") && !consume(origin, "http://") && !consume(origin, "https://")) return false;
  constexpr std::array<std::string_view, 3> kHosts{"tauri.localhost", "localhost", "127.0.0.1"};
  bool host_matched = false;
  for (auto host : kHosts) {
    if (consume(origin, host)) {
      host_matched = true;
      break;
    }
  }
  if (!host_matched) return false;
  if (origin.empty()) return true;
  return consume(origin, ":") && all_digits(origin);
}

void add_cors_headers(const Headers& request_headers, Headers& response_headers) {
  auto origin = request_headers.get("Origin");
  if (!origin || !origin_allowed(*origin)) return;
  // The Origin is echoed back rather than a wildcard, because credentials are allowed.
  response_headers.set("Access-Control-Allow-Origin", *origin);
  response_headers.set("Access-Control-Allow-Credentials", "true");
  // Origin is appended to an existing Vary unless "origin" already occurs in it in any case, e.g.
  // "Accept-Encoding" becomes "Accept-Encoding, Origin".
  auto vary = response_headers.get("Vary");
  if (!vary || vary->empty()) {
    response_headers.set("Vary", "Origin");
  } else if (lower(*vary).find("origin") == std::string::npos) {
    response_headers.set("Vary", std::string(*vary) + ", Origin");
  }
}

bool is_preflight(std::string_view method, const Headers& request_headers) {
  // An OPTIONS request without both headers is not treated as a preflight.
  return method == "OPTIONS" && request_headers.has("Origin") &&
         request_headers.has("Access-Control-Request-Method");
}

Response preflight_response(const Headers& request_headers) {
  Response response;
  // These headers are set before the origin check, so a refused origin's 400 carries them too, but
  // never Access-Control-Allow-Origin. The max age is 600 seconds.
  response.headers.set("Access-Control-Allow-Methods", kAllowMethods);
  response.headers.set("Access-Control-Max-Age", "600");
  response.headers.set("Access-Control-Allow-Credentials", "true");
  response.headers.set("Vary", "Origin");
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  auto origin = request_headers.get("Origin");
  if (!origin || !origin_allowed(*origin)) {
    response.status = 400;
    response.body = "Disallowed CORS origin";
    return response;
  }
  response.headers.set("Access-Control-Allow-Origin", *origin);
  // The requested header list is echoed back verbatim; when it is absent or empty, no
  // Allow-Headers is sent.
  if (auto requested = request_headers.get("Access-Control-Request-Headers"); requested && !requested->empty())
    response.headers.set("Access-Control-Allow-Headers", *requested);
  response.body = "OK";
  return response;
}

bool host_allowed(std::optional<std::string_view> host_header, std::string_view configured_host,
                  const std::vector<std::string>& extra_hosts) {
  // A missing Host header is admitted; one that does not parse is refused.
  if (!host_header) return true;
  auto parsed = split_host(*host_header);
  if (!parsed) return false;
  // Bracketed hosts pass only as valid IPv6 literals, e.g. "[::1]:8000", and the configured and
  // extra lists are never consulted for them.
  if (parsed->bracketed) return is_ipv6(parsed->host);
  // Any IPv4 literal passes, loopback or not. Because split_host lowercases the host, "LOCALHOST"
  // and "App.localhost" pass too.
  if (is_ipv4(parsed->host) || parsed->host == "localhost" || is_under_localhost(parsed->host)) return true;
  if (same_host(*parsed, configured_host)) return true;
  return std::any_of(extra_hosts.begin(), extra_hosts.end(),
                     [&](const std::string& extra) { return same_host(*parsed, extra); });
}

}  // namespace corvantis::http
