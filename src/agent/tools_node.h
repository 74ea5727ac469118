// The `tools` node: runs the tool calls of the newest assistant message, one after another, and
// stops at the first call that pauses. Runs on the calling thread; the tools it calls must be safe
// for concurrent use, since one graph serves every thread of its project.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvantis/agent/graph.h"

namespace corvantis::agent {

// Pending-write channels of a paused tools step, besides "__interrupt__".
inline constexpr const char* kToolResultChannel = "tool_result";  // a finished call's result message
inline constexpr const char* kResumeChannel = "__resume__";       // resume values the paused call used

struct ToolsStepInput {
  const ToolSet& tools;
  std::string thread_id;
  // The pending writes of the snapshot the step starts from (empty for a fresh step).
  std::vector<PendingWrite> pending;
  std::optional<core::Json> resume_value;
};

struct ToolsStepResult {
  std::vector<Message> results;                // one per finished call, in call order
  std::optional<PendingPause> pause;           // set when a call paused
  std::vector<PendingWrite> writes;            // to save with the snapshot when paused
};

// REQUIRES: the newest message of `state` is an assistant message with tool calls.
// Throws RunCancelled when `stop` is requested between calls.
ToolsStepResult run_tools_step(const ToolsStepInput& input, const AgentState& state, GraphObserver& observer,
                               std::stop_token stop);

}  // namespace corvantis::agent
