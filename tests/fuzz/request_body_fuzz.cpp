// Request bodies of real routes, through the routes themselves: the first byte picks the route (and the
// Content-Type), the rest is the body. Each route's dependencies stop the handler right after its
// body was read (a ProjectResolver, framework source or project lookup that throws `Reached`), or answer
// 404 for a session that does not exist, so nothing runs, spawns or writes. The outcome is either the
// route's typed fields or an HttpError whose detail is the documented 422 list (or a route's own 400);
// whatever is in it renders as the server renders it, and every string is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvantis/agent/chat_routes.h"
#include "corvantis/agent/executor.h"
#include "corvantis/agent/llm_routes.h"
#include "corvantis/agent/turn_registry.h"
#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/router.h"
#include "corvantis/orchestrator/routes.h"
#include "corvantis/terminal/pty_manager.h"
#include "corvantis/terminal/terminal_routes.h"
#include "corvantis/terminal/websocket_manager.h"
#include "fuzz_support.h"

namespace {

using namespace corvantis;
using core::Json;

// Thrown by a dependency the handler calls once the body has been read and accepted.
struct Reached {};

// What the dependencies saw of the typed fields, for the checks.
struct Seen {
  std::optional<std::string> project_id;
  Json usage;
};
Seen seen;

class NullStream : public http::SseStream {
 public:
  void set_header(std::string_view, std::string_view) override {}
  bool send(std::string_view, const Json& data) override {
    sent.push_back(data);
    return true;
  }
  bool send_raw(std::string_view) override { return true; }
  bool closed() const override { return false; }
  bool wait_closed(std::chrono::milliseconds) override { return false; }
  std::vector<Json> sent;
};

bool all_strings_utf8(const Json& value) {
  if (value.is_string()) return core::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!core::is_valid_utf8(it.key()) || !all_strings_utf8(it.value())) return false;
    return true;
  }
  if (value.is_array()) {
    for (const Json& item : value)
      if (!all_strings_utf8(item)) return false;
  }
  return true;
}

struct Routes {
  Routes()
      : executors([]() -> std::unique_ptr<agent::ExecutorAdapter> { return nullptr; }),
        turns(std::make_shared<agent::TurnRegistry>()),
        websockets(ptys) {
    agent::register_chat_routes(
        router, executors,
        [](const std::string& slug) -> agent::ProjectPair {
          seen.project_id = slug;
          throw Reached{};
        },
        turns, [](const std::string&) -> agent::OptionalText { throw Reached{}; });
    agent::register_llm_routes(router, [](const std::string&) -> std::string { throw Reached{}; });
    orchestrator::OrchestratorDeps deps;
    deps.framework = []() -> std::shared_ptr<framework::FrameworkAdapter> { throw Reached{}; };
    deps.activity.record_usage = [](const std::string&, const Json& scope) { seen.usage = scope; };
    orchestrator::register_lifecycle_routes(router, deps);
    terminal::register_terminal_routes(router, ptys, websockets);
  }

  http::Router router;
  agent::ExecutorRegistry executors;
  std::shared_ptr<agent::TurnRegistry> turns;
  terminal::PTYManager ptys;
  terminal::WebSocketManager websockets;
};

struct Kind {
  const char* method;
  const char* path;
  int accepted_status;  // what the handler answers after a good body (0: it throws Reached)
};

constexpr Kind kKinds[] = {
    {"POST", "/chat", 0},
    {"POST", "/resume", 0},
    {"POST", "/projects", 0},
    {"POST", "/projects:takeover", 0},
    {"POST", "/projects/demo/deploy", 0},
    {"PUT", "/projects/demo/llm", 0},
    {"POST", "/api/sessions/none/resize", 404},
    {"POST", "/api/sessions/none/complete", 404},
};
constexpr std::size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

constexpr const char* kContentTypes[] = {"application/json", "application/json; charset=utf-8",
                                         "application/vnd.corvantis+json", "text/plain"};

void check_issue(const Json& issue, std::size_t body_size) {
  fuzz::require(issue.is_object(), "an issue is an object");
  fuzz::require(issue.contains("type") && issue["type"].is_string() && !issue["type"].get_ref<const std::string&>().empty(),
                "an issue has a type");
  fuzz::require(issue.contains("msg") && issue["msg"].is_string(), "an issue has a message");
  fuzz::require(issue.contains("input"), "an issue carries its input");
  fuzz::require(issue.contains("loc") && issue["loc"].is_array() && !issue["loc"].empty(), "an issue has a location");
  const Json& loc = issue["loc"];
  fuzz::require(loc[0] == "body", "a body issue is located in the body");
  for (const Json& step : loc) fuzz::require(step.is_string() || step.is_number_integer(), "a location is names and indexes");
  if (issue["type"] == "json_invalid") {
    fuzz::require(loc.size() == 2 && loc[1].is_number_unsigned() && loc[1].get<std::size_t>() <= body_size,
                  "a syntax error points into the body");
    fuzz::require(issue.contains("ctx") && issue["ctx"].contains("error") && issue["ctx"]["error"].is_string(),
                  "a syntax error says why");
  }
  if (issue.contains("ctx")) fuzz::require(issue["ctx"].is_object(), "ctx is an object");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Routes* routes = new Routes();
  if (size == 0) return 0;
  const Kind& kind = kKinds[data[0] % kKindCount];
  http::Request request;
  request.method = kind.method;
  request.path = request.target = kind.path;
  request.headers.add("Content-Type", kContentTypes[(data[0] / kKindCount) % 4]);
  request.body.assign(fuzz::as_text(data + 1, size - 1));
  seen = Seen{};

  http::Router::Match match = routes->router.find(request.method, request.path);
  fuzz::require(match.route != nullptr, "the route exists");
  request.path_params = match.params;
  NullStream stream;
  try {
    if (match.route->kind == http::RouteKind::Sse)
      match.route->sse_handler(request, stream);
    else
      match.route->handler(request);
    // Only a running turn answers on the stream instead; none runs here.
    fuzz::require(false, "the handler stops at its dependencies");
  } catch (const Reached&) {
    fuzz::require(kind.accepted_status == 0, "an accepted body reaches the route's work");
  } catch (const http::ValidationError& error) {
    const Json& detail = error.detail();
    fuzz::require(detail.is_array() && !detail.empty(), "a 422 lists its issues");
    fuzz::require(detail.size() == error.issues().size(), "the list holds every issue");
    for (const Json& issue : detail) check_issue(issue, request.body.size());
    fuzz::require(all_strings_utf8(detail), "the 422 detail is UTF-8");
    core::dump_json(Json{{"detail", detail}});  // as the server renders it
    return 0;
  } catch (const http::HttpError& error) {
    const bool endpoint_refused = error.status() == 400 && std::string_view(kind.path).ends_with("/llm");
    fuzz::require(endpoint_refused || error.status() == kind.accepted_status, "only the documented statuses");
    fuzz::require(all_strings_utf8(error.detail()), "an error detail is UTF-8");
    core::dump_json(Json{{"detail", error.detail()}});
    return 0;
  }
  // Accepted: the fields the dependencies were handed are text.
  if (seen.project_id) fuzz::require(core::is_valid_utf8(*seen.project_id), "the project id is UTF-8");
  fuzz::require(all_strings_utf8(seen.usage), "the recorded fields are UTF-8");
  return 0;
}
