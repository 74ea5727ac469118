// The tracker tools, bound to the project of the tool set: tracker_velocity reads the team's recent
// velocity before the agent estimates, tracker_set_state moves a pushed plan item between board
// states by its local id (resolved through the project's tracker-sync.json). Both answer every
// expected failure as a result object; neither keeps state between calls.
#pragma once

#include <optional>
#include <string>

#include "corvantis/agent/tool.h"
#include "corvantis/trackers/registry.h"

namespace corvantis::agent {

// {tracker_velocity, tracker_set_state}. `registry` must outlive the tools.
ToolSet make_tracker_tools(const std::optional<std::string>& project_id, const trackers::TrackerRegistry& registry,
                           trackers::FrameworkSource framework);

}  // namespace corvantis::agent
