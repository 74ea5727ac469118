// What the agent's two tracker tools answer, apart from the tool plumbing: the velocity lookup before
// estimation and the move of a pushed item between board states by its local plan id. Expected
// failures are part of the answer, never exceptions.
//
// Thread-safe: each call resolves the adapter and reads the sync file afresh.
#pragma once

#include <optional>
#include <string>

#include "corvantis/core/json.h"
#include "corvantis/trackers/registry.h"

namespace corvantis::trackers {

// tracker_velocity: the project's VelocitySummary as JSON (available, team, window_sprints, samples,
// mean_per_sprint, reason). Without a project, or when the lookup fails, `available` is false and
// `reason` says why: "no project context", "<message> (status <code>)", "unexpected error: <message>".
core::Json velocity_tool_result(const std::optional<std::string>& project_id, const std::optional<std::string>& team,
                                int window_sprints, const TrackerRegistry& registry);

// tracker_set_state: resolves `local_id` through the project's tracker-sync.json and answers the
// adapter's set_state answer unchanged; otherwise `ok` false with `reason` (and `status_code` for a
// TrackerError). The tracker is not called for an id that was never pushed.
core::Json set_state_tool_result(const std::optional<std::string>& project_id, const std::string& local_id,
                                 const std::string& state, const std::optional<std::string>& comment,
                                 const TrackerRegistry& registry, const FrameworkSource& framework);

}  // namespace corvantis::trackers
