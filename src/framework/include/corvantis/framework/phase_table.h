// The bmad framework's canonical phase order and the fixed directories of a bmad project. Shared by the
// adapter and the stand-in tool so that both agree on ids and paths.
//
// Immutable: safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "corvantis/framework/records.h"

namespace corvantis::framework {

// Relative to a project's root.
inline constexpr std::string_view kArtifactDirRel = "_bmad-output";
inline constexpr std::string_view kAgentsDirRel = "_bmad/bmm/agents";

// The ten phases in canonical order.
const std::vector<PhaseDescriptor>& bmad_phase_table();
// The phase with this id, or nullptr.
const PhaseDescriptor* find_phase(std::string_view id);
// True for the phases that end at an approval gate.
bool is_gate_phase(std::string_view id);

// The phase statuses the framework records.
inline constexpr const char* kPhaseStatuses[] = {"pending", "in_progress", "completed", "blocked"};

}  // namespace corvantis::framework
