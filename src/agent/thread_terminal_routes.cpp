/*
 * Registers per-thread terminal routes under /threads/{thread_id}/. They open, close, type into
 * and run commands in a PTY session bound to the thread, and report its working directory, git
 * state and tab completions. deps.terminals maps thread ids to session ids, and deps.ptys creates,
 * looks up and ends the sessions. Because concurrent requests can race between creating a session
 * and binding it, the request that displaces a session through detach, replace or a lost
 * attach_if_absent is the one that terminates it. All handlers share one const copy of the
 * dependencies.
 */
#include "corvantis/agent/thread_terminal_routes.h"

#include <memory>

#include "corvantis/agent/git_context.h"
#include "corvantis/core/text.h"
#include "corvantis/http/validation.h"

namespace corvantis::agent {
namespace {

using core::Json;
using http::Request;
using http::Response;

using TerminalDeps = std::shared_ptr<const ThreadTerminalRouteDeps>;

Json nullable_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// An empty string counts as absent, so a title of "" falls back to the default title and a cwd of
// "" becomes nullopt.
std::optional<std::string> thread_terminal_non_empty(std::optional<std::string> text) {
  return text && !text->empty() ? text : std::nullopt;
}

// For example, thread "abc" gets the title "Thread abc".
std::string thread_title(const std::string& thread_id) { return "Thread " + thread_id; }

http::HttpError session_creation_failed() { return http::HttpError(500, "failed to create PTY session"); }

// A session that lost its thread; a failure to end it changes nothing for the caller.
void end_displaced_session(const ThreadTerminalRouteDeps& deps, const std::string& session_id) {
  try {
    deps.ptys.terminate_session(session_id);
  } catch (...) {
  }
}

// Gives nullopt when no project_dir callback is set, when the callback throws, or when it returns
// nothing or "".
std::optional<std::string> thread_project_dir(const ThreadTerminalRouteDeps& deps, const std::string& thread_id) {
  if (!deps.project_dir) return std::nullopt;
  try {
    return thread_terminal_non_empty(deps.project_dir(thread_id));
  } catch (...) {
    return std::nullopt;
  }
}

// Where the thread's commands run: the bound session's directory (absent once the manager no longer
// has that session), else the thread's project directory.
std::optional<std::string> thread_working_dir(const ThreadTerminalRouteDeps& deps, const std::string& thread_id) {
  if (std::optional<std::string> bound = deps.terminals.get(thread_id)) {
    auto session = deps.ptys.get_session(*bound);
    if (!session) return std::nullopt;
    return thread_terminal_non_empty(session->cwd());
  }
  return thread_project_dir(deps, thread_id);
}

// The body of an open is optional: nothing, or JSON null, stands for an empty object.
bool open_body_absent(const Request& request) {
  if (request.body.empty()) return true;
  auto type = request.headers.get("Content-Type");
  // A non-empty body counts as absent only when Content-Type mentions json and the body parses to
  // JSON null. Anything else is left to BodyReader and the validator.
  return type && type->find("json") != std::string_view::npos && core::parse_json_or_discarded(request.body).is_null();
}

Response open_terminal(const ThreadTerminalRouteDeps& deps, const Request& request) {
  const std::string& thread_id = request.param("thread_id");
  std::optional<std::string> title, cwd;
  if (!open_body_absent(request)) {
    http::Validator validator;
    http::BodyReader body(request, validator);
    cwd = body.optional_string("cwd");
    title = body.optional_string("title");
    validator.finish();
  }
  // The current binding is detached and its session ended before a new one is created, so an open
  // always starts a fresh session.
  if (std::optional<std::string> old = deps.terminals.detach(thread_id)) end_displaced_session(deps, *old);
  std::optional<std::string> created = deps.ptys.create_session(
      thread_terminal_non_empty(title).value_or(thread_title(thread_id)), std::nullopt, thread_terminal_non_empty(cwd));
  // On failure the old session has already been ended, and the thread is left unbound.
  if (!created) throw session_creation_failed();
  // A concurrent open may have bound its session meanwhile: whoever displaces a session ends it.
  if (std::optional<std::string> displaced = deps.terminals.replace(thread_id, *created)) end_displaced_session(deps, *displaced);
  return Response::json(Json{{"thread_id", thread_id}, {"session_id", *created}});
}

// Closing an unbound thread is not an error: "closed" is null, and a repeated close simply reports
// null again.
Response close_terminal(const ThreadTerminalRouteDeps& deps, const Request& request) {
  const std::string& thread_id = request.param("thread_id");
  std::optional<std::string> closed = deps.terminals.detach(thread_id);
  if (closed) end_displaced_session(deps, *closed);
  return Response::json(Json{{"thread_id", thread_id}, {"closed", nullable_text(closed)}});
}

Response type_input(const ThreadTerminalRouteDeps& deps, const Request& request) {
  const std::string& thread_id = request.param("thread_id");
  http::Validator validator;
  http::BodyReader body(request, validator);
  std::string data = body.required_string("data");
  validator.finish();
  std::optional<std::string> bound = deps.terminals.get(thread_id);
  // Typing never creates a session; an unbound thread gets 404.
  if (!bound) throw http::HttpError(404, "thread has no PTY session");
  if (!deps.ptys.write_to_session(*bound, data)) throw http::HttpError(500, "PTY write failed");
  // The "bytes" count comes from core::utf8_length(data), not from data.size().
  return Response::json(Json{{"thread_id", thread_id}, {"session_id", *bound}, {"bytes", core::utf8_length(data)}});
}

// The bound session, or a new one in the project directory. When another request bound a session
// while this one was being created, the new one is ended and the bound one used.
std::string session_for_exec(const ThreadTerminalRouteDeps& deps, const std::string& thread_id) {
  if (std::optional<std::string> bound = deps.terminals.get(thread_id)) return *bound;
  std::optional<std::string> created =
      deps.ptys.create_session(thread_title(thread_id), std::nullopt, thread_project_dir(deps, thread_id));
  if (!created) throw session_creation_failed();
  // attach_if_absent returns whichever session is bound once it returns: ours if the slot was
  // empty, otherwise the one another request bound first.
  std::string bound = deps.terminals.attach_if_absent(thread_id, *created);
  if (bound != *created) end_displaced_session(deps, *created);
  return bound;
}

Response exec_command(const ThreadTerminalRouteDeps& deps, const Request& request) {
  const std::string& thread_id = request.param("thread_id");
  http::Validator validator;
  http::BodyReader body(request, validator);
  std::string command = body.required_string("command");
  // A missing or null "timeout_s" uses 30.
  long long timeout = body.optional_int("timeout_s").value_or(30);  // null: the default
  validator.finish();
  std::string session_id = session_for_exec(deps, thread_id);
  // Waits while another command runs in the session, then runs: executions of one session queue up.
  terminal::CommandExecutionResponse result = deps.ptys.execute_command_sync(session_id, command, timeout);
  return Response::json(Json{{"thread_id", thread_id},
                             {"session_id", session_id},
                             {"command", command},
                             {"output", result.output},
                             {"exit_code", result.exit_code},
                             {"status", result.status.empty() ? std::string("completed") : result.status},
                             {"duration_ms", result.execution_time_ms},
                             {"cwd", result.cwd}});
}

// Unlike thread_working_dir, this passes a bound session's cwd on even when it is "". A bound
// session that no longer exists still reports its session_id, with a null cwd.
Response terminal_cwd(const ThreadTerminalRouteDeps& deps, const Request& request) {
  const std::string& thread_id = request.param("thread_id");
  std::optional<std::string> bound = deps.terminals.get(thread_id);
  std::optional<std::string> cwd;
  if (bound) {
    if (auto session = deps.ptys.get_session(*bound)) cwd = session->cwd();
  } else {
    cwd = thread_project_dir(deps, thread_id);
  }
  return Response::json(Json{{"thread_id", thread_id}, {"session_id", nullable_text(bound)}, {"cwd", nullable_text(cwd)}});
}

Response git_context_route(const ThreadTerminalRouteDeps& deps, const Request& request) {
  const std::string& thread_id = request.param("thread_id");
  GitContext context;
  // With no working directory the route returns whatever a default-constructed GitContext holds.
  if (std::optional<std::string> dir = thread_working_dir(deps, thread_id)) context = read_git_context(*dir);
  return Response::json(Json{{"thread_id", thread_id},
                             {"branch", nullable_text(context.branch)},
                             {"modified", context.counts.modified},
                             {"staged", context.counts.staged},
                             {"untracked", context.counts.untracked},
                             {"ahead", context.ahead},
                             {"behind", context.behind}});
}

Response git_branches_route(const ThreadTerminalRouteDeps& deps, const Request& request) {
  const std::string& thread_id = request.param("thread_id");
  GitBranches branches;
  // As with git-context, a thread with no resolvable directory gets a default-constructed
  // GitBranches.
  if (std::optional<std::string> dir = thread_working_dir(deps, thread_id)) branches = read_git_branches(*dir);
  return Response::json(
      Json{{"thread_id", thread_id}, {"branches", branches.branches}, {"current", nullable_text(branches.current)}});
}

Response complete_path(const ThreadTerminalRouteDeps& deps, const Request& request) {
  const std::string& thread_id = request.param("thread_id");
  http::Validator validator;
  http::QueryReader query(request, validator);
  std::string partial = query.string_or("partial", "");
  validator.finish();
  Json matches = Json::array();
  // Completions come only from a bound session; there is no project-directory fallback here, and a
  // missing "partial" is sent as "".
  if (std::optional<std::string> bound = deps.terminals.get(thread_id)) matches = deps.ptys.get_tab_completions(*bound, partial);
  return Response::json(Json{{"thread_id", thread_id}, {"matches", std::move(matches)}});
}

// Each route captures the shared dependencies and a plain function pointer, and prefixes the leaf
// with "/threads/{thread_id}/".
void add_thread_route(http::Router& router, const char* method, const std::string& leaf, const TerminalDeps& deps,
         Response (*handler)(const ThreadTerminalRouteDeps&, const Request&)) {
  router.add(method, "/threads/{thread_id}/" + leaf, [deps, handler](const Request& request) { return handler(*deps, request); });
}

}  // namespace

void register_thread_terminal_routes(http::Router& router, ThreadTerminalRouteDeps deps) {
  // The dependencies become const once shared, so no handler can change them.
  TerminalDeps shared = std::make_shared<const ThreadTerminalRouteDeps>(std::move(deps));
  add_thread_route(router, "POST", "pty-session", shared, open_terminal);
  add_thread_route(router, "DELETE", "pty-session", shared, close_terminal);
  add_thread_route(router, "POST", "pty-input", shared, type_input);
  add_thread_route(router, "POST", "exec", shared, exec_command);
  add_thread_route(router, "GET", "pty-cwd", shared, terminal_cwd);
  add_thread_route(router, "GET", "git-context", shared, git_context_route);
  add_thread_route(router, "GET", "git-branches", shared, git_branches_route);
  add_thread_route(router, "GET", "pty-complete", shared, complete_path);
}

}  // namespace corvantis::agent
