// The streaming bridge: runs one turn of a compiled graph and writes its output to a Server-Sent
// Events stream (and to the thread's event log), and the helpers whose rules are worth testing alone.
//
// Thread-safety: run_and_stream() serves one stream on the calling thread; several may run at once.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "corvantis/agent/executor.h"
#include "corvantis/agent/graph.h"

namespace corvantis::agent {

// Runs the turn described by `request` on `graph` and streams it to `stream`, ending with exactly one
// `done` or `error` unless the client went away (the run is then cancelled at its next suspension
// point and nothing more is sent or recorded).
void run_and_stream(CompiledGraph& graph, const ExecutorRequest& request, const TurnServices& services,
                    http::SseStream& stream);

// CORVANTIS_AGENT_RECURSION_LIMIT, 200 when unset, not an integer or below 1.
int recursion_limit_setting();

// The `tool_result` payload of a tool result message.
core::Json tool_result_payload(const Message& result);

// The per-turn figures behind the `agent_turn_completed` analytics event.
struct TurnTally {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::set<std::string> call_ids;
  std::map<std::string, long long> calls_per_tool;
  core::Json start_budget = core::Json::object();
  core::Json latest_budget = core::Json::object();

  // Counts a call the first time its id is seen.
  void count_call(const std::string& call_id, const std::string& tool);
};

// The event's properties; `error` is set only for a failed turn.
core::Json turn_properties(const TurnTally& tally, const OptionalText& project_id, bool ok,
                           const std::optional<std::string>& error);

}  // namespace corvantis::agent
