/*
 * Keeps the ten bmad phases in a function-local static table built on first use, and answers
 * lookups by id with a linear scan over it. is_gate_phase is built on find_phase. The pointers
 * find_phase returns point into that static table and stay valid until the program exits.
 */
#include "corvantis/framework/phase_table.h"

#include <algorithm>

namespace corvantis::framework {

const std::vector<PhaseDescriptor>& bmad_phase_table() {
  // Each row gives the id, title, artifact path, persona path, gated flag and approver role.
  // intake_brief and story_development are the only ungated phases. business_signoff and
  // deploy_production are the only ones that need the business role, deploy_production has no
  // persona, and story_development's artifact path is the only one without a .md file name.
  static const std::vector<PhaseDescriptor> table = {
      {"intake_brief", "Intake brief", "_bmad-output/intake-brief.md", "_bmad/bmm/agents/analyst.md", false, "architect"},
      {"prd", "Product requirements", "_bmad-output/prd.md", "_bmad/bmm/agents/pm.md", true, "architect"},
      {"ux_design", "UX design", "_bmad-output/ux-design.md", "_bmad/bmm/agents/ux-designer.md", true, "architect"},
      {"architecture", "Architecture", "_bmad-output/architecture.md", "_bmad/bmm/agents/architect.md", true, "architect"},
      {"epics_and_stories", "Epics & stories", "_bmad-output/epics-and-stories.md", "_bmad/bmm/agents/pm.md", true,
       "architect"},
      {"estimation", "Estimation", "_bmad-output/estimation.md", "_bmad/bmm/agents/analyst.md", true, "architect"},
      {"sprint_planning", "Sprint planning", "_bmad-output/sprint-plan.md", "_bmad/bmm/agents/pm.md", true, "architect"},
      {"business_signoff", "Business signoff", "_bmad-output/business-signoff.md", "_bmad/bmm/agents/pm.md", true,
       "business"},
      {"story_development", "Story implementation", "_bmad-output/implementation-artifacts",
       "_bmad/bmm/agents/developer.md", false, "architect"},
      {"deploy_production", "Deploy to production", "_bmad-output/deploy-production.md", std::nullopt, true, "business"},
  };
  return table;
}

const PhaseDescriptor* find_phase(std::string_view id) {
  const auto& table = bmad_phase_table();
  // Ids are compared exactly, so "PRD" or " prd" find nothing and yield nullptr.
  auto it = std::find_if(table.begin(), table.end(), [&](const PhaseDescriptor& p) { return p.id == id; });
  return it == table.end() ? nullptr : &*it;
}

bool is_gate_phase(std::string_view id) {
  const PhaseDescriptor* phase = find_phase(id);
  // An unknown id counts as not gated, e.g. "prd" gives true, while "intake_brief" and "nope" both
  // give false.
  return phase != nullptr && phase->gated;
}

}  // namespace corvantis::framework
