/*
 * Runs the tool calls of the newest assistant message in order, turning each into a tool message,
 * so that a paused call can later resume without re-running the calls before it. saved_progress
 * rebuilds from the snapshot's pending writes the results already finished, the id of the paused
 * call and the resume values it has consumed. run_tools_step reuses finished results and runs the
 * rest through run_call. On a pause it writes back every finished result, the resume values and
 * the interrupt value. run_call turns unknown tools and thrown exceptions into JSON error text, so
 * only a pause or cancellation leaves the step.
 */
#include "tools_node.h"

#include <map>

#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;

namespace {

// Linear scan by definition name: the first match wins if two tools share a name, and nullptr
// means none matched.
std::shared_ptr<Tool> find_tool(const ToolSet& tools, const std::string& name) {
  for (const auto& tool : tools) {
    if (tool->definition().name == name) return tool;
  }
  return nullptr;
}

std::string tool_names(const ToolSet& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool->definition().name);
  // An empty tool set reads as "none" in the error text rather than as an empty list.
  return names.empty() ? "none" : core::join(names, ", ");
}

// The error is sent as spaced JSON text of {"error": text}, so the model receives it as ordinary
// string content.
Json error_result(const std::string& text) { return core::dump_json(Json{{"error", text}}, core::JsonStyle::Spaced); }

// A tool's answer as message content: strings as they are, anything else as spaced JSON text.
Json result_content(const Json& value) {
  if (value.is_string()) return value;
  return core::dump_json(value, core::JsonStyle::Spaced);
}

// What a resumed step brings along from the snapshot's pending writes.
struct SavedProgress {
  std::map<std::string, Message> finished;  // by call id
  std::string paused_call;
  std::vector<Json> resume_values;          // for the paused call, oldest first
};

SavedProgress saved_progress(const ToolsStepInput& input) {
  SavedProgress saved;
  for (const PendingWrite& write : input.pending) {
    if (write.channel == kToolResultChannel) {
      // emplace keeps the first result if a call id was written twice.
      saved.finished.emplace(write.task_id, message_from_json(write.value));
    } else if (write.channel == "__interrupt__") {
      // Only the last interrupt write names the paused call.
      saved.paused_call = write.task_id;
    } else if (write.channel == kResumeChannel && write.value.is_array()) {
      // Each array write replaces the values gathered so far; non-array resume writes are ignored.
      saved.resume_values.assign(write.value.begin(), write.value.end());
    }
  }
  // The new value goes after the saved ones: saved [a] plus resume value b gives [a, b], so the
  // paused call replays a and then receives b. Without a paused call the value is dropped.
  if (input.resume_value && !saved.paused_call.empty()) saved.resume_values.push_back(*input.resume_value);
  return saved;
}

// Runs one call. The n-th interrupt() of the call returns the n-th resume value it was given; the
// first one beyond them pauses the run: GraphInterrupt leaves this function.
Message run_call(const ToolsStepInput& input, const AgentState& state, const ToolCall& call,
                 const std::vector<Json>& resume_values, GraphObserver& observer, std::stop_token stop) {
  auto tool = find_tool(input.tools, call.name);
  // An unknown tool is not an exception; the model gets an error message listing the tools it can
  // use.
  if (!tool) {
    return Message::tool(call.id, call.name,
                         error_result(call.name + " is not a valid tool; available tools: " + tool_names(input.tools)));
  }
  // Index of the next resume value to hand out, shared with the interrupt lambda by reference.
  std::size_t interrupts = 0;
  ToolContext ctx;
  ctx.thread_id = input.thread_id;
  ctx.tool_call_id = call.id;
  ctx.tool_name = call.name;
  ctx.project_id = state.project_id;
  ctx.project_root = state.project_root;
  ctx.emit = [&observer](const Json& record) { observer.on_custom(record); };
  ctx.interrupt = [&](const Json& value) -> Json {
    // With two resume values, the first two interrupt() calls return them in order and the third
    // throws GraphInterrupt carrying its own value.
    if (interrupts < resume_values.size()) return resume_values[interrupts++];
    throw GraphInterrupt(value);
  };
  // True whenever the call has values to replay, so a tool can tell a rerun from a first run.
  ctx.resuming = !resume_values.empty();
  ctx.stop = stop;
  try {
    Message result = Message::tool(call.id, call.name, result_content(tool->invoke(call.args, ctx)));
    // Only successful results get a fresh message id; the error paths return without setting one.
    result.id = new_message_id();
    return result;
  } catch (const GraphInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    return Message::tool(call.id, call.name, error_result(call.name + " failed: " + e.what()));
  } catch (...) {
    return Message::tool(call.id, call.name, error_result(call.name + " failed"));
  }
}

}  // namespace

ToolsStepResult run_tools_step(const ToolsStepInput& input, const AgentState& state, GraphObserver& observer,
                               std::stop_token stop) {
  // Relies on the stated requirement: messages is non-empty and its last entry holds the calls.
  const Message& request = state.messages.back();
  SavedProgress saved = saved_progress(input);
  ToolsStepResult result;
  for (const ToolCall& call : request.tool_calls) {
    // Calls finished before the pause are reused in order, not rerun, and are not checked against
    // stop.
    if (auto done = saved.finished.find(call.id); done != saved.finished.end()) {
      result.results.push_back(done->second);
      continue;
    }
    // Cancellation is checked only before a call that will actually run.
    if (stop.stop_requested()) throw RunCancelled();
    const std::vector<Json> no_values;
    // Only the paused call replays values; any other call starts empty, so its first interrupt()
    // pauses.
    const auto& values = call.id == saved.paused_call ? saved.resume_values : no_values;
    try {
      result.results.push_back(run_call(input, state, call, values, observer, stop));
    } catch (const GraphInterrupt& paused) {
      // Reused and newly finished results are all saved, so the next resume skips every one of
      // them.
      for (const Message& finished : result.results) {
        result.writes.push_back({finished.tool_call_id, kToolResultChannel, to_json(finished)});
      }
      // Saves the values this call consumed; the next resume value is appended after them.
      if (!values.empty()) result.writes.push_back({call.id, kResumeChannel, Json(values)});
      result.writes.push_back({call.id, "__interrupt__", paused.value()});
      result.pause = PendingPause{call.id, paused.value()};
      // Calls after the paused one are not run, so results holds only the earlier calls.
      return result;
    }
  }
  return result;
}

}  // namespace corvantis::agent
