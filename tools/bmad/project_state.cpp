/*
 * Resolves registered projects and their phase rows from a Registry and turns them into the status
 * document, along with the parsers for the tier and list options. require_project turns a missing
 * slug into a ToolError. ordered_phases puts the rows from registry.phases into the framework's
 * phase-table order. status_document builds on that order and adds the approval history.
 */
#include "project_state.h"

#include "cli.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/phase_table.h"

namespace bmad {
using corvantis::framework::bmad_phase_table;

ProjectRecord require_project(Registry& registry, const std::string& slug) {
  auto project = registry.find(slug);
  if (!project) throw ToolError("no project '" + slug + "'");
  return *project;
}

// A nested scan puts the rows in phase-table order rather than storage order. Rows whose phase is
// not in bmad_phase_table are dropped from the result.
std::vector<PhaseRow> ordered_phases(Registry& registry, const ProjectRecord& project) {
  std::vector<PhaseRow> stored = registry.phases(project.id), ordered;
  for (const auto& descriptor : bmad_phase_table()) {
    for (const auto& row : stored)
      if (row.phase == descriptor.id) ordered.push_back(row);
  }
  return ordered;
}

bool awaiting_approval(const std::vector<PhaseRow>& phases) {
  for (const auto& row : phases)
    if (row.status == "in_progress" && corvantis::framework::is_gate_phase(row.phase)) return true;
  return false;
}

// The gates array uses the same test as awaiting_approval, so it lists exactly the phases that
// make that function return true.
Json status_document(Registry& registry, const ProjectRecord& project) {
  Json phases = Json::array(), gates = Json::array(), approvals = Json::array();
  for (const auto& row : ordered_phases(registry, project)) {
    phases.push_back(phase_json(row));
    if (row.status == "in_progress" && corvantis::framework::is_gate_phase(row.phase)) gates.push_back(row.phase);
  }
  for (const auto& a : registry.approvals(project.id)) approvals.push_back(approval_json(a, project.slug));
  return Json{{"project", project_json(project)}, {"phases", phases}, {"gates", gates}, {"approvals", approvals}};
}

std::optional<long long> parse_tier(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Only the exact strings 1, 2 and 3 pass, so " 2" or "02" raise UsageError. An absent option
  // yields no tier.
  if (*text == "1" || *text == "2" || *text == "3") return std::stoll(*text);
  throw UsageError("tier must be 1, 2 or 3, not '" + *text + "'");
}

std::vector<std::string> parse_list(const std::optional<std::string>& text) {
  std::vector<std::string> items;
  if (!text) return items;
  // Worked example: "a, ,b," splits into four items, trims them, and keeps {"a", "b"}.
  for (const auto& item : corvantis::core::split(*text, ',')) {
    std::string trimmed(corvantis::core::trim(item));
    if (!trimmed.empty()) items.push_back(trimmed);
  }
  return items;
}

}  // namespace bmad
