// The agent graph: three nodes run in a loop for one thread of one project.
//
//   summarize -> agent -> tools -> summarize -> agent -> ... -> end
//
// After `agent`, the run goes to `tools` when the newest message is an assistant message with tool
// calls, and ends otherwise. The thread's state is saved after every node step (and the turn's input
// as a step of its own). A tool may pause the run (ToolContext::interrupt); the pause and the results
// of the calls of that step that already finished are saved as pending writes of the newest snapshot,
// and a later run with a resume value completes the step: finished calls are not run again, the
// paused call runs again from its start and its interrupt() returns the value.
//
// Thread-safety: one CompiledGraph serves every thread of its project; run(), get_state() and
// delete_thread() may be called concurrently from any threads. Two runs on the same thread at once
// are not serialised (each saves its own snapshots).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "corvantis/agent/graph_deps.h"

namespace corvantis::agent {

// Receives a run's output as it happens, on the thread that called run().
class GraphObserver {
 public:
  virtual ~GraphObserver() = default;
  // A streamed piece of a model answer and the node whose model call produced it.
  virtual void on_message_chunk(const MessageChunk& chunk, const std::string& node) {}
  // A finished message a node produced without streaming it (tool results), before the node's update.
  virtual void on_message(const Message& message, const std::string& node) {}
  // A node step finished and its update was saved.
  virtual void on_update(const std::string& node, const StateUpdate& update) {}
  // The run stopped at a pause; the values as the tool raised them, in order.
  virtual void on_interrupt(const std::vector<core::Json>& values) {}
  // A custom record a tool emitted while it ran.
  virtual void on_custom(const core::Json& record) {}
};

// A pause waiting for its resume value.
struct PendingPause {
  std::string tool_call_id;
  core::Json value;
};

// A thread as saved: its state, the node the next run continues with ("" when the run ended) and
// the pauses it waits on.
struct ThreadState {
  AgentState values;
  std::string next;
  std::vector<PendingPause> pauses;
  std::optional<SnapshotInfo> info;  // nullopt for a thread never saved
};

struct RunRequest {
  std::string thread_id;
  // A new turn: this update is applied first. Ignored when resume_value is set.
  StateUpdate input;
  // When set, the run resumes the thread's pause with this value (the input is not applied).
  std::optional<core::Json> resume_value;
  int recursion_limit = 200;  // node steps one run may take
};

// The run took more node steps than its recursion limit.
class RecursionLimitError : public std::runtime_error {
 public:
  explicit RecursionLimitError(int limit);
};

// The run stopped because its stop token was requested.
class RunCancelled : public std::runtime_error {
 public:
  RunCancelled() : std::runtime_error("run cancelled") {}
};

// How a run ended when it did not throw.
enum class RunOutcome { Finished, Paused };

class CompiledGraph {
 public:
  // Builds the graph: chooses the model (may throw) and builds the tool set.
  CompiledGraph(GraphDeps deps, OptionalText project_id, OptionalText project_root);
  CompiledGraph(const CompiledGraph&) = delete;
  CompiledGraph& operator=(const CompiledGraph&) = delete;

  // Runs one turn. Throws RunCancelled once `stop` is requested (checked between steps and passed to
  // the model and tools), RecursionLimitError, and any error of the `agent` node (model failure, cost
  // cap). Whatever was saved before the failing step stays saved.
  RunOutcome run(const RunRequest& request, GraphObserver& observer, std::stop_token stop = {});

  ThreadState get_state(const std::string& thread_id) const;
  void delete_thread(const std::string& thread_id) const;

  const OptionalText& project_id() const { return project_id_; }
  const OptionalText& project_root() const { return project_root_; }
  const ModelChoice& model() const { return model_; }
  const ToolSet& tools() const { return tools_; }

 private:
  struct Run;
  StateUpdate run_agent(const AgentState& state, GraphObserver& observer, std::stop_token stop) const;
  StateUpdate run_summarize(const AgentState& state, GraphObserver& observer, std::stop_token stop) const;

  GraphDeps deps_;
  OptionalText project_id_;
  OptionalText project_root_;
  ModelChoice model_;
  std::shared_ptr<ChatModel> summary_model_;
  std::string summary_price_name_;
  ToolSet tools_;
  std::vector<ToolDefinition> tool_definitions_;
  bool cache_last_tool_ = false;
  std::shared_ptr<Checkpointer> checkpointer_;
};

}  // namespace corvantis::agent
