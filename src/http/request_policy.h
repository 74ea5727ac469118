// What the server does with a request before and around its handler, independent of sockets: the
// Host check, CORS preflight, route lookup and body limits, and the mapping of handler failures to
// JSON error answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "corvantis/http/request.h"
#include "corvantis/http/response.h"
#include "corvantis/http/router.h"
#include "corvantis/http/server.h"

namespace corvantis::http {

// {"detail": <detail>} with `status`.
Response error_response(int status, std::string_view detail);

// The answer for a handler failure: HttpError's status, detail and headers; 500 with the text of any
// other exception (logged with `what`, e.g. "GET /x").
Response answer_for_exception(std::exception_ptr error, std::string_view what);
// Hands an unexpected failure to the process's reporter (set_unexpected_error_reporter), if any.
void report_unexpected_error(const std::exception& error, std::string_view what);

// Runs the route's plain handler; a failure becomes its error answer.
Response call_handler(const Route& route, const Request& request);

struct Decision {
  std::optional<Response> answer;  // answer at once, without the handler
  const Route* route = nullptr;    // otherwise the route to run; request.path_params are set
  std::size_t body_limit = 0;      // bytes of body the route accepts
};

// Host check, preflight, the cross-site write check, route lookup, WebSocket-upgrade checks and the
// declared body size.
// `raw_path` is the path as sent; `content_length` is absent for chunked or bodiless requests.
Decision decide(const Router& router, const ServerOptions& options, Request& request, std::string_view raw_path,
                std::optional<std::uint64_t> content_length, bool websocket_upgrade);

}  // namespace corvantis::http
