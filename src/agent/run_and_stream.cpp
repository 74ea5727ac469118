/*
 * Runs one agent turn on a compiled graph and streams its events to an SSE client.
 * GraphExecutor::stream fetches the graph, and run_and_stream builds the emitter, a tally seeded
 * from the thread's budget snapshot, and a StreamObserver that turns graph callbacks into token,
 * tool_call, tool_result, budget, interrupt and tool_log events. One stop_source joins three
 * cancel causes: a refused emit, the request's stop token, and AbandonWatch seeing the stream
 * close. When the client is still connected, the budget is saved, the thread is released, and one
 * final error or done event is sent.
 */
#include <thread>

#include "corvantis/agent/stream_bridge.h"
#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "turn_emitter.h"

namespace corvantis::agent {

using core::Json;

namespace {

// Turns the graph's output into the turn's events and keeps the turn's tally.
class StreamObserver : public GraphObserver {
 public:
  StreamObserver(TurnEmitter& emitter, TurnTally& tally, const TurnServices& services, ApprovalContext context,
                 std::stop_source& cancel)
      : emitter_(emitter), tally_(tally), services_(services), context_(std::move(context)), cancel_(cancel) {}

  void on_message_chunk(const MessageChunk& chunk, const std::string& node) override {
    if (!chunk.text.empty()) emit("token", Json{{"text", chunk.text}, {"node", node}});
    for (const ToolCallChunk& call : chunk.tool_call_chunks) {
      // Only chunks that carry a tool name are emitted and counted; a missing id is sent as JSON
      // null and tallied under an empty id.
      if (!call.name) continue;
      const Json id = call.id ? Json(*call.id) : Json(nullptr);
      emit("tool_call", Json{{"tool", *call.name}, {"tool_id", id}, {"args_delta", call.args_delta}});
      tally_.count_call(call.id.value_or(""), *call.name);
    }
  }

  void on_message(const Message& message, const std::string&) override {
    if (message.type == MessageType::Tool) emit("tool_result", tool_result_payload(message));
  }

  void on_update(const std::string&, const StateUpdate& update) override {
    if (!update.budget) return;
    emit("budget", *update.budget);
    // Every budget is emitted, but only an object replaces latest_budget, which becomes the
    // thread's saved snapshot at the end of the turn.
    if (update.budget->is_object()) tally_.latest_budget = *update.budget;
  }

  void on_interrupt(const std::vector<Json>& values) override {
    for (const Json& value : values) emit("interrupt", enriched(value));
  }

  void on_custom(const Json& record) override {
    if (record.is_object() && record.value("kind", Json()) == "tool_log") emit("tool_log", record);
  }

 private:
  // A record the client no longer takes cancels the run at its next suspension point.
  void emit(const std::string& event, const Json& data) {
    if (!emitter_.emit(event, data)) cancel_.request_stop();
  }

  Json enriched(const Json& value) {
    // Only approval interrupts are enriched; if enrichment throws, a warning is logged and the raw
    // value is sent so the interrupt still reaches the client.
    if (!value.is_object() || value.value("kind", Json()) != "approval") return value;
    try {
      return services_.approvals->enrich(value, context_);
    } catch (const std::exception& e) {
      core::log_warning("approval bridge failed for thread " + context_.thread_id + ": " + e.what());
    } catch (...) {
      core::log_warning("approval bridge failed for thread " + context_.thread_id);
    }
    return value;
  }

  TurnEmitter& emitter_;
  TurnTally& tally_;
  const TurnServices& services_;
  ApprovalContext context_;
  std::stop_source& cancel_;
};

// The new turn's input: the request's inputs, plus the project when given and not already there.
StateUpdate turn_input(const ExecutorRequest& request) {
  StateUpdate input;
  // Missing or non-object inputs count as an empty object. For project_id and project_root, a
  // string in inputs wins over the request field, and a non-string input falls back to it. A
  // present but non-string language yields no language.
  const Json inputs = request.inputs && request.inputs->is_object() ? *request.inputs : Json::object();
  if (auto it = inputs.find("messages"); it != inputs.end()) input.messages = messages_from_json(*it);
  if (auto it = inputs.find("language"); it != inputs.end()) {
    input.language = it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  }
  if (auto it = inputs.find("project_id"); it != inputs.end() && it->is_string()) {
    input.project_id = it->get<std::string>();
  } else if (request.project_id) {
    input.project_id = request.project_id;
  }
  if (auto it = inputs.find("project_root"); it != inputs.end() && it->is_string()) {
    input.project_root = it->get<std::string>();
  } else if (request.project_root) {
    input.project_root = request.project_root;
  }
  return input;
}

RunRequest run_request(const ExecutorRequest& request) {
  RunRequest run;
  run.thread_id = request.thread_id;
  run.recursion_limit = recursion_limit_setting();
  // A non-null resume value continues an interrupted run and ignores inputs; a JSON null counts as
  // no resume.
  if (request.resume_value && !request.resume_value->is_null()) {
    run.resume_value = request.resume_value;
  } else {
    run.input = turn_input(request);
  }
  return run;
}

// Cancels the run once the client has gone away, also while nothing is being sent (a long model call
// or tool); stops watching when destroyed.
class AbandonWatch {
 public:
  AbandonWatch(http::SseStream& stream, std::stop_source& cancel)
      : cancel_(cancel), thread_([this, &stream](std::stop_token done) {
          try {
            while (!done.stop_requested()) {
              // Polls every 25 ms; the jthread destructor requests `done` and joins, so teardown
              // waits at most about one poll.
              if (stream.wait_closed(std::chrono::milliseconds(25))) {
                cancel_.request_stop();
                return;
              }
            }
          } catch (const std::exception& e) {
            core::log_error(std::string("stream watch failed: ") + e.what());
          } catch (...) {
            core::log_error("stream watch failed");
          }
        }) {}

 private:
  std::stop_source& cancel_;
  std::jthread thread_;
};

}  // namespace

int recursion_limit_setting() {
  const long long limit = core::Env::integer("CORVANTIS_AGENT_RECURSION_LIMIT", 200);
  // Values outside 1..1,000,000 fall back to 200; for example 0 gives 200 and 500 gives 500.
  return limit < 1 || limit > 1'000'000 ? 200 : static_cast<int>(limit);
}

void run_and_stream(CompiledGraph& graph, const ExecutorRequest& request, const TurnServices& services,
                    http::SseStream& stream) {
  TurnEmitter emitter(EventLog(request.project_root, request.thread_id, services.user_stamp), stream);
  TurnTally tally;
  tally.start_budget = services.snapshots->get(request.thread_id);
  tally.latest_budget = tally.start_budget;
  std::stop_source cancel;
  StreamObserver observer(emitter, tally, services,
                          ApprovalContext{request.thread_id, request.project_id, request.project_root}, cancel);
  std::optional<std::string> failure;
  std::stop_callback forward_stop(request.stop, [&cancel] { cancel.request_stop(); });
  // Declared after everything it refers to; joined only when the function returns, so the last event
  // is not held back by the watch's polling.
  AbandonWatch watch(stream, cancel);
  try {
    graph.run(run_request(request), observer, cancel.get_token());
  } catch (const RunCancelled&) {
    failure = "run cancelled";
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // When the client has gone, the function returns here, skipping the snapshot save,
  // release_thread, the final event and analytics.
  if (stream.closed()) return;
  // A stopped turn ends like a finished one: what its completed steps saved stays, and the thread goes on.
  const bool stopped = request.stop.stop_requested();
  // A user stop clears any failure, so the RunCancelled it causes ends with done and "stopped":
  // true, not an error.
  if (stopped) failure.reset();
  services.snapshots->put(request.thread_id, tally.latest_budget);
  // The thread is released before the final event is sent.
  if (request.release_thread) request.release_thread();
  if (failure) {
    emitter.emit("error", Json{{"message", *failure}});
  } else if (stopped) {
    emitter.emit("done", Json{{"thread_id", request.thread_id}, {"stopped", true}});
  } else {
    emitter.emit("done", Json{{"thread_id", request.thread_id}});
  }
  try {
    services.analytics->capture("agent_turn_completed", turn_properties(tally, request.project_id, !failure, failure));
  } catch (...) {
    // analytics never fails a turn
  }
}

void GraphExecutor::stream(const ExecutorRequest& request, http::SseStream& stream) {
  std::shared_ptr<CompiledGraph> graph;
  try {
    // If graph lookup throws, the thread is released and a single error event is sent; no run
    // takes place.
    graph = services_.graphs->get_graph(request.project_id, request.project_root);
  } catch (const std::exception& e) {
    if (request.release_thread) request.release_thread();
    TurnEmitter(EventLog(request.project_root, request.thread_id, services_.user_stamp), stream)
        .emit("error", Json{{"message", std::string(e.what())}});
    return;
  }
  run_and_stream(*graph, request, services_, stream);
}

}  // namespace corvantis::agent
