// The read-mostly thread routes under /api/agent: history from the thread's latest snapshot, a status
// summary folded from the tail of its event log, reset, readiness and executor information.
//
// History and reset reach the conversation store directly, not through a compiled graph, so they work
// even when no model is configured.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/agent/chat_routes.h"
#include "corvantis/agent/checkpointer.h"
#include "corvantis/agent/executor.h"
#include "corvantis/agent/turn_registry.h"
#include "corvantis/core/json.h"
#include "corvantis/http/router.h"

namespace corvantis::agent {

struct ThreadRouteDeps {
  // The process-wide conversation store; may throw when it cannot be opened (the route answers 500).
  std::function<std::shared_ptr<Checkpointer>()> checkpointer;
  ProjectResolver resolve_project;
  std::shared_ptr<ExecutorRegistry> executors;
  // {"provider", "model"}: the provider and model shown to the user.
  std::function<core::Json()> current_provider;
  // The turns running now; the status answer's "running".
  std::shared_ptr<TurnRegistry> turns;
};

// The history answer's "messages", "budget" and "interrupts" for a snapshot (or a thread never saved).
core::Json render_history(const std::string& thread_id, const std::optional<Snapshot>& snapshot);

// The status summary folded from event-log records, oldest first.
core::Json fold_status(const std::string& thread_id, const core::Json& project_id, const core::Json& provider,
                       const std::vector<core::Json>& records);

void register_thread_routes(http::Router& router, ThreadRouteDeps deps);

}  // namespace corvantis::agent
