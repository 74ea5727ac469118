/*
 * Runs the agent as a small state machine over a checkpointed thread. Input leads to summarize,
 * summarize to agent, agent to tools when its last message asks for tool calls, and tools back to
 * summarize. CompiledGraph picks the models and tools once at construction. Each run loads the
 * thread's newest snapshot and saves a new one after every node. A run ends when a node has no
 * successor, a tool pauses, the step limit is hit or a stop is requested.
 */
#include "corvantis/agent/graph.h"

#include "corvantis/agent/agent_node.h"
#include "corvantis/agent/context_window.h"
#include "corvantis/core/env.h"
#include "tools_node.h"

namespace corvantis::agent {

using core::Json;

namespace {

constexpr const char* kInputNode = "__input__";

// Tools run only when the newest message is an AI message with at least one tool call.
bool wants_tools(const AgentState& state) {
  return !state.messages.empty() && state.messages.back().type == MessageType::Ai &&
         !state.messages.back().tool_calls.empty();
}

// The node that follows a step of `node` on `state`; "" when the run ends there.
std::string next_node(const std::string& node, const AgentState& state) {
  if (node == kInputNode || node == "tools") return "summarize";
  if (node == "summarize") return "agent";
  if (node == "agent" && wants_tools(state)) return "tools";
  return "";
}

// A missing or non-string node reads as "", which next_node treats as finished.
std::string snapshot_node(const Snapshot& snapshot) {
  const Json& node = snapshot.info.metadata.is_object() ? snapshot.info.metadata.value("node", Json()) : Json();
  return node.is_string() ? node.get<std::string>() : std::string();
}

// Gives -1 when the step is absent or not an integer, so the next save numbers its snapshot 0.
long long snapshot_step(const Snapshot& snapshot) {
  const Json& metadata = snapshot.info.metadata;
  if (!metadata.is_object()) return -1;
  const Json step = metadata.value("step", Json());
  return step.is_number_integer() ? step.get<long long>() : -1;
}

// Pauses are the pending writes on the "__interrupt__" channel, each kept with its task id and
// value.
std::vector<PendingPause> pauses_of(const Snapshot& snapshot) {
  std::vector<PendingPause> pauses;
  for (const PendingWrite& write : snapshot.pending_writes) {
    if (write.channel == "__interrupt__") pauses.push_back({write.task_id, write.value});
  }
  return pauses;
}

std::vector<ToolDefinition> definitions_of(const ToolSet& tools) {
  std::vector<ToolDefinition> definitions;
  for (const auto& tool : tools) definitions.push_back(tool->definition());
  return definitions;
}

}  // namespace

RecursionLimitError::RecursionLimitError(int limit)
    : std::runtime_error("Recursion limit of " + std::to_string(limit) + " reached without hitting a stop condition") {}

// Throws when the model picker or the store factory is missing, when no model is chosen, or when
// the store cannot be opened. The summary model and its price name default to the main model's.
// cache_last_tool_ is set only for models that speak the Anthropic protocol, and only while
// CORVANTIS_DISABLE_TOOL_CACHE is not flagged.
CompiledGraph::CompiledGraph(GraphDeps deps, OptionalText project_id, OptionalText project_root)
    : deps_(std::move(deps)), project_id_(std::move(project_id)), project_root_(std::move(project_root)) {
  if (!deps_.pick_model || !deps_.checkpointer) throw std::logic_error("agent graph built without a model or a store");
  model_ = deps_.pick_model(project_root_);
  if (!model_.model) throw std::runtime_error("no chat model was chosen");
  const SummaryChoice summary = deps_.pick_summary_model ? deps_.pick_summary_model(project_root_) : SummaryChoice{};
  summary_model_ = summary.model ? summary.model : model_.model;
  summary_price_name_ = summary.spec.value_or(model_.model_name);
  if (deps_.tools) tools_ = deps_.tools(project_id_, project_root_);
  tool_definitions_ = definitions_of(tools_);
  cache_last_tool_ = model_.model->speaks_anthropic() && !core::Env::flag("CORVANTIS_DISABLE_TOOL_CACHE");
  checkpointer_ = deps_.checkpointer();
  if (!checkpointer_) throw std::runtime_error("the conversation store is not available");
}

// One run: the state as it evolves and where it stands in the thread's snapshots.
struct CompiledGraph::Run {
  const CompiledGraph& graph;
  const RunRequest& request;
  GraphObserver& observer;
  std::stop_token stop;
  AgentState state;
  std::vector<PendingWrite> pending;  // of the newest snapshot
  std::optional<std::string> checkpoint_id;
  std::string last_node;  // the node of the newest snapshot
  // Starts at -1, so the first save on a new thread records step 0.
  long long step = -1;
  // Counts only the nodes run in this call, for the recursion limit; step, by contrast, continues
  // across runs.
  int node_steps = 0;

  void load() {
    if (auto latest = graph.checkpointer_->latest(request.thread_id)) {
      state = std::move(latest->state);
      pending = std::move(latest->pending_writes);
      checkpoint_id = latest->info.checkpoint_id;
      step = snapshot_step(*latest);
      last_node = snapshot_node(*latest);
    }
  }

  // Folds the update into the state, then saves a snapshot with the update's messages. Pending
  // writes are cleared because they belonged to the previous snapshot.
  void save(const std::string& node, StateUpdate& update) {
    apply_update(state, update);
    ++step;
    Json metadata{{"source", node == kInputNode ? "input" : "loop"}, {"step", step}, {"node", node}};
    checkpoint_id = graph.checkpointer_->save(request.thread_id, state, update.messages, metadata);
    pending.clear();
  }

  StateUpdate run_node(const std::string& node) {
    if (node == "summarize") return graph.run_summarize(state, observer, stop);
    if (node == "agent") return graph.run_agent(state, observer, stop);
    // Any other node is run as the tools step. It receives the pending writes and the resume
    // value, so a paused tool can finish.
    ToolsStepInput input{graph.tools_, request.thread_id, pending, request.resume_value};
    ToolsStepResult result = run_tools_step(input, state, observer, stop);
    if (result.pause) {
      // The tools step is only reached after a snapshot was loaded or saved, so checkpoint_id
      // holds a value. The pause's writes attach to that snapshot, and a resume loads them back as
      // pending.
      graph.checkpointer_->save_writes(request.thread_id, *checkpoint_id, result.writes);
      throw GraphInterrupt(result.pause->value);
    }
    StateUpdate update;
    update.messages = std::move(result.results);
    for (Message& message : update.messages) observer.on_message(message, "tools");
    return update;
  }

  RunOutcome loop(std::string node) {
    while (!node.empty()) {
      if (stop.stop_requested()) throw RunCancelled();
      // With a limit of 3, the fourth node throws before it runs.
      if (node_steps >= request.recursion_limit) throw RecursionLimitError(request.recursion_limit);
      ++node_steps;
      StateUpdate update;
      try {
        update = run_node(node);
      } catch (const GraphInterrupt& pause) {
        // A pause saves no new snapshot. The last snapshot's node stays the one before tools, so a
        // resume re-enters this same step.
        observer.on_interrupt({pause.value()});
        return RunOutcome::Paused;
      }
      save(node, update);
      observer.on_update(node, update);
      node = next_node(node, state);
    }
    return RunOutcome::Finished;
  }
};

RunOutcome CompiledGraph::run(const RunRequest& request, GraphObserver& observer, std::stop_token stop) {
  Run run{*this, request, observer, stop};
  run.load();
  if (request.resume_value) {
    // A resume completes the step the thread stopped in; with nothing paused it continues wherever
    // the last run left off (which is nowhere once a turn ended).
    return run.loop(run.last_node.empty() ? std::string() : next_node(run.last_node, run.state));
  }
  // The input is copied because apply_update assigns message ids in place.
  StateUpdate input = request.input;
  run.save(kInputNode, input);
  return run.loop(next_node(kInputNode, run.state));
}

StateUpdate CompiledGraph::run_agent(const AgentState& state, GraphObserver& observer, std::stop_token stop) const {
  AgentNodeSetup setup{deps_, model_, tool_definitions_, cache_last_tool_};
  return run_agent_node(setup, state, observer, stop);
}

StateUpdate CompiledGraph::run_summarize(const AgentState& state, GraphObserver& observer, std::stop_token stop) const {
  const SummaryModel summary{summary_model_, summary_price_name_};
  SummarizeSetup setup{deps_, summary, model_.compaction};
  return run_summarize_node(setup, state, observer, stop);
}

// An unknown thread gives a default ThreadState. Otherwise next is the node a resume would run, or
// "" once the thread has finished.
ThreadState CompiledGraph::get_state(const std::string& thread_id) const {
  ThreadState thread;
  auto latest = checkpointer_->latest(thread_id);
  if (!latest) return thread;
  thread.values = latest->state;
  thread.pauses = pauses_of(*latest);
  thread.next = next_node(snapshot_node(*latest), latest->state);
  thread.info = latest->info;
  return thread;
}

void CompiledGraph::delete_thread(const std::string& thread_id) const { checkpointer_->delete_thread(thread_id); }

}  // namespace corvantis::agent
