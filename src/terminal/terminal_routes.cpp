/*
 * Registers the REST API for terminal sessions and the terminal WebSocket endpoint on a router;
 * each handler delegates to one shared PTYManager. Each handler first reads the path parameter and
 * JSON body fields and calls validator.finish(). Only then does it run the manager calls inside
 * guarded. guarded lets HttpError through and turns any other exception into a 500 carrying the
 * exception text. Routes that look a session up answer 404 "Session not found" when it is missing.
 */
#include "corvantis/terminal/terminal_routes.h"

#include <algorithm>
#include <climits>

#include "corvantis/http/validation.h"

namespace corvantis::terminal {
namespace {

using core::Json;
using http::Request;
using http::Response;

// Unexpected failures answer 500 with their text; HTTP errors (404, 422) pass unchanged.
template <typename Fn>
Response guarded(Fn&& fn) {
  // fn must return a Response; the status of an HttpError it throws is kept as is.
  try {
    return fn();
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw http::HttpError(500, e.what());
  }
}

http::HttpError session_not_found() { return http::HttpError(404, "Session not found"); }

// An empty string counts as absent, so an empty title falls back to the default "Terminal".
std::optional<std::string> non_empty(std::optional<std::string> value) {
  return value && !value->empty() ? value : std::nullopt;
}

Response list_sessions(PTYManager& ptys) {
  return guarded([&] {
    Json sessions = Json::object();
    auto all = ptys.get_all_sessions();
    for (const auto& info : all) sessions[info.session_id] = info.to_json();
    return Response::json(Json{{"sessions", std::move(sessions)}, {"count", all.size()}});
  });
}

Response create_session(PTYManager& ptys, const Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  std::optional<std::string> title = body.optional_string("title");
  std::optional<std::string> shell = body.optional_string("shell");
  std::optional<std::string> cwd = body.optional_string("cwd");
  // All body fields are read before finish(), and the manager is not touched until validation has
  // passed.
  validator.finish();
  return guarded([&] {
    // shell and cwd are passed on exactly as sent, including empty strings; only the title is
    // normalised.
    std::optional<std::string> id = ptys.create_session(non_empty(title).value_or("Terminal"), shell, cwd);
    // A failed create and a session that cannot be found right after creation both answer 500, not
    // 404.
    if (!id) throw http::HttpError(500, "Failed to create terminal session");
    auto session = ptys.get_session(*id);
    if (!session) throw http::HttpError(500, "Failed to create terminal session");
    return Response::json(session_info(*session).to_json());
  });
}

Response get_session(PTYManager& ptys, const Request& request) {
  const std::string& id = request.param("session_id");
  return guarded([&] {
    auto session = ptys.get_session(id);
    if (!session) throw session_not_found();
    return Response::json(session_info(*session).to_json());
  });
}

Response delete_session(PTYManager& ptys, const Request& request) {
  const std::string& id = request.param("session_id");
  return guarded([&] {
    if (!ptys.terminate_session(id)) throw session_not_found();
    return Response::json(Json{{"message", "Session " + id + " terminated successfully"}});
  });
}

Response resize_session(PTYManager& ptys, const Request& request) {
  const std::string& id = request.param("session_id");
  http::Validator validator;
  http::BodyReader body(request, validator);
  body.required_string("session_id");  // required by the schema; the path's identifier is used
  // Values are read as long long so that out-of-int values pass validation and are then clamped
  // below.
  long long cols = body.required_int("cols");
  long long rows = body.required_int("rows");
  validator.finish();
  return guarded([&] {
    // Clamping saturates instead of wrapping, so cols 5000000000 becomes INT_MAX. The reply
    // message still shows the numbers as sent.
    auto clamp = [](long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); };
    if (!ptys.resize_session(id, clamp(cols), clamp(rows))) throw session_not_found();
    return Response::json(
        Json{{"message", "Session " + id + " resized to " + std::to_string(cols) + "x" + std::to_string(rows)}});
  });
}

Response complete(PTYManager& ptys, const Request& request) {
  const std::string& id = request.param("session_id");
  http::Validator validator;
  http::BodyReader body(request, validator);
  std::string partial = body.string_or("partial", "");
  validator.finish();
  return guarded([&] {
    // The session is checked first, so an unknown id answers 404 before any completion is
    // attempted.
    if (!ptys.get_session(id)) throw session_not_found();
    return Response::json(Json{{"suggestions", ptys.get_tab_completions(id, partial)}});
  });
}

Response cleanup(PTYManager& ptys) {
  return guarded([&] {
    ptys.cleanup_inactive_sessions();
    return Response::json(Json{{"message", "Inactive sessions cleaned up"}});
  });
}

// A null timeout is taken as the default.
long long timeout_of(http::BodyReader& body) { return body.optional_int("timeout").value_or(30); }

Response execute(PTYManager& ptys, const Request& request) {
  const std::string& id = request.param("session_id");
  http::Validator validator;
  http::BodyReader body(request, validator);
  std::string command = body.required_string("command");
  long long timeout = timeout_of(body);
  validator.finish();
  // Unlike most session routes, there is no existence check here; an unknown id is handled by
  // execute_command_sync and whatever it throws.
  return guarded([&] { return Response::json(ptys.execute_command_sync(id, command, timeout).to_json()); });
}

Response execute_oneshot(PTYManager& ptys, const Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  std::string command = body.required_string("command");
  std::optional<std::string> cwd = body.optional_string("cwd");
  long long timeout = timeout_of(body);
  std::optional<std::string> shell = body.optional_string("shell");
  validator.finish();
  return guarded([&] { return Response::json(ptys.execute_command_oneshot(command, cwd, timeout, shell).to_json()); });
}

Response session_status(PTYManager& ptys, const Request& request) {
  const std::string& id = request.param("session_id");
  return guarded([&] {
    std::optional<ExecutionStatus> status = ptys.get_session_status(id);
    if (!status) throw session_not_found();
    Json body = status->to_json();
    // error is always null in this response, replacing anything to_json put under that key.
    body["error"] = nullptr;
    return Response::json(body);
  });
}

}  // namespace

// Every route captures a raw pointer to ptys, and the WebSocket endpoint captures the
// WebSocketManager. Both must therefore outlive the router's handlers.
void register_terminal_routes(http::Router& router, PTYManager& ptys, WebSocketManager& websockets) {
  PTYManager* p = &ptys;
  router.get("/api/sessions", [p](const Request&) { return list_sessions(*p); });
  router.post("/api/sessions", [p](const Request& r) { return create_session(*p, r); });
  router.get("/api/sessions/{session_id}", [p](const Request& r) { return get_session(*p, r); });
  router.del("/api/sessions/{session_id}", [p](const Request& r) { return delete_session(*p, r); });
  router.post("/api/sessions/{session_id}/resize", [p](const Request& r) { return resize_session(*p, r); });
  router.post("/api/sessions/{session_id}/complete", [p](const Request& r) { return complete(*p, r); });
  router.post("/api/cleanup", [p](const Request&) { return cleanup(*p); });
  router.post("/api/sessions/{session_id}/execute", [p](const Request& r) { return execute(*p, r); });
  router.post("/api/execute", [p](const Request& r) { return execute_oneshot(*p, r); });
  router.get("/api/sessions/{session_id}/status", [p](const Request& r) { return session_status(*p, r); });
  router.websocket("/ws/terminal", websockets.websocket_endpoint());
}

}  // namespace corvantis::terminal
