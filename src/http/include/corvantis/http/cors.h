// The cross-origin policy and the checks that keep a web page in the user's browser from driving the
// backend (DNS rebinding through the Host header, cross-origin WebSocket upgrades).
// Pure functions of their arguments: safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/http/headers.h"
#include "corvantis/http/response.h"

namespace corvantis::http {

// True when `origin` matches ^(tauri|https?)://(tauri\.localhost|localhost|127\.0\.0\.1)(:\d+)?$
bool origin_allowed(std::string_view origin);

// For a request carrying an allowed Origin, adds to `headers`: Access-Control-Allow-Origin (the
// origin echoed), Access-Control-Allow-Credentials: true, and Vary: Origin. Adds nothing otherwise.
void add_cors_headers(const Headers& request_headers, Headers& response_headers);

// True when the request is a CORS preflight: OPTIONS with Origin and Access-Control-Request-Method.
bool is_preflight(std::string_view method, const Headers& request_headers);

// The answer to a preflight. Allowed origin: 200 "OK" with the origin echoed, credentials allowed,
// Access-Control-Allow-Methods "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT", the requested headers
// echoed in Access-Control-Allow-Headers, Access-Control-Max-Age 600 and Vary: Origin. Any other origin:
// 400 "Disallowed CORS origin" with no Access-Control-Allow-Origin.
Response preflight_response(const Headers& request_headers);

// Host header check against DNS rebinding. Allowed: a missing Host; IP literals (v4, bracketed v6),
// "localhost" and names under ".localhost", each with an optional port; the configured listen host;
// and `extra_hosts`. Comparison is case-insensitive.
bool host_allowed(std::optional<std::string_view> host_header, std::string_view configured_host,
                  const std::vector<std::string>& extra_hosts);

}  // namespace corvantis::http
