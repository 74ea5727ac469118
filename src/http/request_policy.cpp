/*
 * Decides, before any handler runs, whether a request is answered at once or handed to a route,
 * and turns handler failures into JSON error answers. decide applies its checks in a fixed order
 * (Host, preflight, cross-site write, route lookup, WebSocket upgrade, declared body size) and
 * stops at the first check that yields an answer. Only when every check passes does it store the
 * path parameters and the route. Unexpected failures go to a process-wide reporter that is held
 * behind a mutex.
 */
#include "request_policy.h"

#include <memory>
#include <mutex>
#include <string>

#include "corvantis/core/log.h"
#include "corvantis/http/cors.h"
#include "corvantis/http/errors.h"

namespace corvantis::http {

namespace {

constexpr std::size_t kMultipartOverhead = 1 << 20;

// The route's own limit wins. A multipart route without one gets twice its file limit plus 1 MiB,
// e.g. 10 MiB files allow 21 MiB bodies. Other routes fall back to the server default.
std::size_t body_limit_for(const Route& route, const ServerOptions& options) {
  if (route.options.max_body_bytes != 0) return route.options.max_body_bytes;
  if (route.options.multipart) return route.options.multipart->max_file_bytes * 2 + kMultipartOverhead;
  return options.max_body_bytes;
}

// A WebSocket route refuses plain requests, and upgrades from a page on a foreign origin: browsers do
// not apply CORS to WebSockets, so without this check any web page could drive the backend.
std::optional<Response> check_websocket(const Request& request, bool upgrade) {
  // A plain request to a WebSocket route gets 426 with "Upgrade: websocket", naming the protocol
  // to switch to.
  if (!upgrade) {
    Response response = error_response(426, "WebSocket upgrade required");
    response.headers.set("Upgrade", "websocket");
    return response;
  }
  auto origin = request.headers.get("Origin");
  // An upgrade without an Origin header is let through.
  if (origin && !origin_allowed(*origin)) return error_response(403, "Origin not allowed");
  return std::nullopt;
}

// A page on a foreign origin may still send "simple" requests (a bodiless POST, a form post) that
// no preflight guards, so state-changing methods from an origin the policy does not allow are refused
// before routing. Requests without an Origin (the desktop shell, scripts) are not browser-driven.
bool cross_site_write(const Request& request) {
  if (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS") return false;
  auto origin = request.headers.get("Origin");
  return origin && !origin_allowed(*origin);
}

std::mutex unexpected_reporter_mutex;
std::shared_ptr<const UnexpectedErrorReporter> unexpected_reporter;

}  // namespace

void report_unexpected_error(const std::exception& error, std::string_view route) {
  // The reporter is copied under the lock and called outside it, so a slow reporter does not block
  // set_unexpected_error_reporter, and a replaced reporter stays alive through this copy until its
  // call returns.
  std::shared_ptr<const UnexpectedErrorReporter> reporter;
  {
    std::lock_guard lock(unexpected_reporter_mutex);
    reporter = unexpected_reporter;
  }
  if (!reporter) return;
  // Exceptions from the reporter are swallowed so that reporting cannot change the answer being
  // built.
  try {
    (*reporter)(error, route);
  } catch (...) {
  }
}

void set_unexpected_error_reporter(UnexpectedErrorReporter reporter) {
  std::lock_guard lock(unexpected_reporter_mutex);
  unexpected_reporter = reporter ? std::make_shared<const UnexpectedErrorReporter>(std::move(reporter)) : nullptr;
}

Response error_response(int status, std::string_view detail) {
  return Response::json(core::Json{{"detail", std::string(detail)}}, status);
}

Response answer_for_exception(std::exception_ptr error, std::string_view what) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    // A status outside 100–599 cannot form a valid status line, so it becomes 500.
    int status = e.status() >= 100 && e.status() <= 599 ? e.status() : 500;
    Response response = Response::json(core::Json{{"detail", e.detail()}}, status);
    for (const auto& [name, value] : e.headers().entries()) response.headers.add(name, value);
    return response;
  } catch (const std::exception& e) {
    core::log_error(std::string(what) + " failed: " + e.what());
    report_unexpected_error(e, what);
    return error_response(500, e.what());
  } catch (...) {
    core::log_error(std::string(what) + " failed with an unknown exception");
    // The reporter takes a std::exception, so an unknown throw is reported as a runtime_error with
    // a fixed text.
    report_unexpected_error(std::runtime_error("unknown exception"), what);
    return error_response(500, "Internal Server Error");
  }
}

Response call_handler(const Route& route, const Request& request) {
  try {
    return route.handler(request);
  } catch (...) {
    return answer_for_exception(std::current_exception(), request.method + " " + request.path);
  }
}

Decision decide(const Router& router, const ServerOptions& options, Request& request, std::string_view raw_path,
                std::optional<std::uint64_t> content_length, bool websocket_upgrade) {
  Decision decision;
  // Host is checked first, so a request with a bad Host gets no other answer, not even a preflight
  // one.
  if (!host_allowed(request.headers.get("Host"), options.host, options.extra_allowed_hosts)) {
    decision.answer = error_response(400, "Invalid host header");
    return decision;
  }
  if (is_preflight(request.method, request.headers)) {
    decision.answer = preflight_response(request.headers);
    return decision;
  }
  if (cross_site_write(request)) {
    decision.answer = error_response(403, "Origin not allowed");
    return decision;
  }
  // A raw path whose escapes fail to decode finds no route and so ends as 404.
  Router::Match match = router.find(request.method, raw_path);
  if (!match.route) {
    decision.answer = match.method_mismatch ? error_response(405, "Method Not Allowed") : error_response(404, "Not Found");
    return decision;
  }
  if (match.route->kind == RouteKind::WebSocket) {
    decision.answer = check_websocket(request, websocket_upgrade);
    if (decision.answer) return decision;
  }
  decision.body_limit = body_limit_for(*match.route, options);
  // Only a declared length can be checked here; for a chunked body, body_limit is the only limit
  // carried onward.
  if (content_length && *content_length > decision.body_limit) {
    decision.answer = error_response(413, "Request body too large");
    return decision;
  }
  // Path parameters are written into the request only after every check has passed.
  request.path_params = std::move(match.params);
  decision.route = match.route;
  return decision;
}

}  // namespace corvantis::http
