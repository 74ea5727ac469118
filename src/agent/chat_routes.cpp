/*
 * Serves chat turns as server-sent event streams. POST /chat starts a turn from new text, POST
 * /resume continues a paused turn with a resume value, and POST /threads/{thread_id}/stop asks a
 * running turn to stop. Each streamed request is validated first. It then takes a per-thread lease
 * from the turn registry, so a second turn on a busy thread gets an error event. Finally it
 * resolves its project and is handed to the executor the registry picks.
 */
#include "corvantis/agent/chat_routes.h"

#include "corvantis/core/env.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"

namespace corvantis::agent {

using core::Json;

namespace {

// The fields both routes read; validation failures answer 422 before the stream starts.
struct TurnBody {
  std::string thread_id;
  std::string text;
  OptionalText project_id;
  OptionalText language;
  std::optional<Json> resume_value;
};

TurnBody read_body(const http::Request& request, bool resume) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  TurnBody turn;
  turn.thread_id = body.required_string("thread_id");
  if (!resume) turn.text = body.required_string("text");
  turn.project_id = body.optional_string("project_id");
  body.optional_string("project_root");  // accepted; the root always comes from the project
  turn.language = body.optional_string("language");
  if (resume) {
    turn.resume_value = body.optional_any("resume_value");
    // resume_value may be JSON null but must be present. An absent value adds a "missing" error,
    // but only when the body itself was usable, so a parse error is not reported twice.
    if (!turn.resume_value && body.usable()) {
      validator.add({"missing", Json::array({"body", "resume_value"}), "Field required", body.json(), nullptr});
    }
  }
  validator.finish();
  return turn;
}

// There are three cases. A non-null resume value is passed on, and the inputs carry only the
// language. A null resume value sends only the language, with neither a new message nor a resume.
// No resume value sends the text as a new human message.
ExecutorRequest executor_request(const TurnBody& turn, const ProjectResolver& resolve) {
  // An absent project id is resolved as "".
  auto [project_id, project_root] = resolve(turn.project_id.value_or(""));
  ExecutorRequest request;
  request.thread_id = turn.thread_id;
  request.project_id = project_id;
  request.project_root = project_root;
  Json inputs{{"language", turn_language(turn.language)}};
  if (turn.resume_value && !turn.resume_value->is_null()) {
    request.resume_value = turn.resume_value;
  } else if (!turn.resume_value) {
    inputs = Json{{"messages", Json::array({to_json(Message::human(turn.text))})}, {"language", inputs["language"]}};
  }
  request.inputs = inputs;
  return request;
}

}  // namespace

// Uses the given language, then CORVANTIS_LANGUAGE, then "en", and keeps only the part before the
// first hyphen. For example, "pt-BR" becomes "pt", and "en" stays "en".
std::string turn_language(const std::optional<std::string>& language) {
  std::string chosen = language && !language->empty() ? *language : core::Env::get_or("CORVANTIS_LANGUAGE", "en");
  return chosen.substr(0, chosen.find('-'));
}

void register_chat_routes(http::Router& router, ExecutorRegistry& executors, ProjectResolver resolve,
                          std::shared_ptr<TurnRegistry> turns, PausedProject paused_project) {
  auto handler = [&executors, resolve, turns, paused_project](bool resume) {
    return [&executors, resolve, turns, resume, paused_project](const http::Request& request, http::SseStream& stream) {
      TurnBody turn = read_body(request, resume);
      std::optional<TurnRegistry::Lease> lease = turns->begin(turn.thread_id);
      if (!lease) {
        // Not logged: the running turn's log stays what that turn wrote.
        stream.send("error", Json{{"message", "A turn is already running for this thread"}});
        return;
      }
      // A resume with a value but no project id reuses the project the thread paused in, when a
      // lookup function was supplied.
      if (resume && turn.resume_value && !turn.resume_value->is_null() && turn.project_id.value_or("").empty() &&
          paused_project) {
        try {
          turn.project_id = paused_project(turn.thread_id);
        } catch (const std::exception&) {
          // An unreadable store leaves the resume without a project, as before; the run reports it.
        }
      }
      ExecutorRequest turn_request = executor_request(turn, resolve);
      turn_request.stop = lease->stop_token();
      // The lambda captures this handler's local lease by reference, so it may only be called
      // while the stream call below is running.
      turn_request.release_thread = [&lease] { lease->release(); };
      executors.get_executor()->stream(turn_request, stream);
    };
  };
  router.sse("POST", "/chat", handler(false));
  router.sse("POST", "/resume", handler(true));

  router.add("POST", "/threads/{thread_id}/stop", [turns](const http::Request& request) {
    const std::string& thread_id = request.param("thread_id");
    // "ok" is true whatever turns->stop returns; "stopped" carries that result.
    return http::Response::json(Json{{"ok", true}, {"thread_id", thread_id}, {"stopped", turns->stop(thread_id)}});
  });
}

}  // namespace corvantis::agent
