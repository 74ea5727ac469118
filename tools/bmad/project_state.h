// Reading a registered project back: the lookup that fails with the tool's message, the phase rows in
// canonical order and the status document.
#pragma once

#include <string>
#include <vector>

#include "registry.h"

namespace bmad {

// Throws ToolError "no project '<slug>'".
ProjectRecord require_project(Registry& registry, const std::string& slug);
// The project's phase rows in the canonical phase order.
std::vector<PhaseRow> ordered_phases(Registry& registry, const ProjectRecord& project);
// True when a gated phase is in progress.
bool awaiting_approval(const std::vector<PhaseRow>& phases);
// {"project", "phases", "gates", "approvals"}.
Json status_document(Registry& registry, const ProjectRecord& project);

// The tier option: 1 to 3. Throws UsageError.
std::optional<long long> parse_tier(const std::optional<std::string>& text);
// A comma-separated list, blanks trimmed, empty items dropped.
std::vector<std::string> parse_list(const std::optional<std::string>& text);

}  // namespace bmad
