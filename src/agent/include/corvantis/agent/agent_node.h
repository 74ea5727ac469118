// The `agent` node: one model call with the system prompt, the thread's history and every bound
// tool, and the pieces of that decision that are worth testing on their own.
//
// Pure functions over their arguments (plus environment reads): safe from any thread.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvantis/agent/graph.h"

namespace corvantis::agent {

struct AgentNodeSetup {
  const GraphDeps& deps;
  const ModelChoice& model;
  const std::vector<ToolDefinition>& tools;
  bool cache_last_tool = false;
};

// Runs the node: writes messages = [the answer] and the folded budget. Throws on a model failure,
// when the thread's cost reached the cap, and RunCancelled when `stop` is requested.
StateUpdate run_agent_node(const AgentNodeSetup& setup, const AgentState& state, GraphObserver& observer,
                           std::stop_token stop);

// What the model sees: summarized_messages, else messages, else one human "(continue)".
std::vector<Message> model_history(const AgentState& state);

// The text the forced-memory decision looks at: the newest human message's text (blocks joined by
// spaces), trimmed, without a leading "[Reply in ...]" line. nullopt when there is no human message.
std::optional<std::string> latest_human_text(const std::vector<Message>& history);

// True when the newest human message begins with a request to remember something ("Remember: ...",
// "note-taking ..."), the feature is not switched off by CORVANTIS_DISABLE_FORCE_REMEMBER, and a tool
// named `remember` is bound.
bool should_force_remember(const std::vector<Message>& history, const std::vector<ToolDefinition>& tools);

// "agent halted: ..." when `budget` reached `cap`; nullopt otherwise.
std::optional<std::string> cost_cap_message(const core::Json& budget, std::optional<double> cap);

}  // namespace corvantis::agent
