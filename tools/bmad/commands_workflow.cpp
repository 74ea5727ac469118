// phase set, approve, presets and the mcp commands.
#include <algorithm>
#include <filesystem>

#include "catalog.h"
#include "commands.h"
#include "corvantis/framework/phase_table.h"
#include "project_state.h"
#include "scaffold.h"

namespace bmad {
namespace fs = std::filesystem;
using corvantis::framework::find_phase;

namespace {

// Checked before any registry work, so an unknown phase never opens the database.
void require_known_phase(const std::string& phase) {
  if (!find_phase(phase)) throw ToolError("unknown phase '" + phase + "'");
}

// Returns the stored row, or a new row naming only the phase. save_phase then inserts it, so
// setting or approving a phase with no row creates one.
PhaseRow find_row(Registry& registry, const ProjectRecord& p, const std::string& phase) {
  for (auto& row : registry.phases(p.id))
    if (row.phase == phase) return row;
  return PhaseRow{phase};
}

void set_phase(const Context& c) {
  const std::string phase = c.args.positional("PHASE");
  require_known_phase(phase);
  // A missing --status becomes the empty string, which fails the check below with the same message
  // as a wrong value.
  const std::string status = c.args.value("--status").value_or("");
  const auto& statuses = corvantis::framework::kPhaseStatuses;
  if (std::find(std::begin(statuses), std::end(statuses), status) == std::end(statuses))
    throw ToolError("invalid status '" + status + "'; expected pending|in_progress|completed|blocked");
  Registry registry;
  Transaction transaction(registry.db());
  ProjectRecord p = require_project(registry, c.args.positional("SLUG"));
  PhaseRow row = find_row(registry, p, phase);
  const std::string now = now_text();
  // started_at is stamped on entering in_progress from another status, or when it is unset.
  // Repeating in_progress keeps the first start time.
  if (status == "in_progress" && (row.status != "in_progress" || !row.started_at)) row.started_at = now;
  // Every status other than completed clears completed_at, so reopening a finished phase forgets
  // its end time. Each completed call restamps it.
  row.completed_at = status == "completed" ? std::optional<std::string>(now) : std::nullopt;
  row.status = status;
  // An empty --artifact-path or --agent leaves the stored value unchanged rather than clearing it.
  if (auto artifact = c.args.value("--artifact-path"); artifact && !artifact->empty()) row.artifact_path = artifact;
  if (auto agent = c.args.value("--agent"); agent && !agent->empty()) row.agent = agent;
  registry.save_phase(p.id, row);
  transaction.commit();
  Json result = phase_json(row);
  result["slug"] = p.slug;
  print_result(c, result);
}

void approve(const Context& c) {
  const std::string phase = c.args.positional("PHASE");
  require_known_phase(phase);
  const std::string role = c.args.value("--role").value_or("");
  if (!corvantis::framework::is_approver_role(role))
    throw ToolError("invalid role '" + role + "'; expected architect|business|developer|admin");
  Registry registry;
  Transaction transaction(registry.db());
  ProjectRecord p = require_project(registry, c.args.positional("SLUG"));
  ApprovalRow approval{0, phase, role, c.args.value("--user"), c.args.value("--notes"), c.args.value("--artifact-path"),
                       now_text()};
  // The returned row carries the database id that approval_json then reports.
  approval = registry.add_approval(p.id, approval);
  PhaseRow row = find_row(registry, p, phase);
  // Without --user, the role name is recorded as the approver.
  row.approved_by = approval.user.value_or(role);
  registry.save_phase(p.id, row);
  // The mirror is written before the commit: an approval that cannot travel with the repository is
  // not recorded either.
  write_approvals_mirror(p.local_path, p.slug, registry.approvals(p.id));
  transaction.commit();
  print_result(c, approval_json(approval, p.slug));
}

void list_presets(const Context& c) {
  Json list = Json::array();
  for (const auto& preset : presets()) list.push_back(preset_json(preset));
  print_result(c, list);
}

void list_mcps(const Context& c) {
  Json list = Json::array();
  for (const auto& mcp : mcp_catalog()) list.push_back(mcp_json(mcp));
  print_result(c, list);
}

void list_templates(const Context& c) {
  Json list = Json::array();
  for (const auto& mcp : mcp_catalog()) list.push_back(template_json(mcp));
  print_result(c, list);
}

// add is true for mcp add and false for mcp remove. Only adding checks the catalog, so a name
// missing from the catalog can still be removed.
void change_mcps(const Context& c, bool add) {
  const std::string name = c.args.positional("NAME");
  if (add && !find_mcp(name)) throw ToolError("unknown MCP '" + name + "'");
  Registry registry;
  Transaction transaction(registry.db());
  ProjectRecord p = require_project(registry, c.args.positional("SLUG"));
  auto mcps = p.mcps.get<std::vector<std::string>>();
  const bool present = std::find(mcps.begin(), mcps.end(), name) != mcps.end();
  // Adding a present name or removing an absent one still succeeds and restamps updated_at.
  if (add && !present) mcps.push_back(name);
  // std::erase drops every copy of the name, not just the first.
  if (!add) std::erase(mcps, name);
  p.mcps = mcps;
  p.updated_at = now_text();
  registry.update(p);
  transaction.commit();
  print_result(c, Json{{"slug", p.slug}, {"mcps", mcps}},
               (add ? "enabled " : "disabled ") + name + " for " + p.slug);
}

}  // namespace

// mcp add and mcp remove share change_mcps through lambdas that fix its add flag.
std::vector<Command> workflow_commands() {
  return {
      {{"phase", "set"}, {.positionals = {"SLUG", "PHASE"}, .value_options = {"--status", "--artifact-path", "--agent"}},
       set_phase},
      {{"approve"},
       {.positionals = {"SLUG", "PHASE"}, .value_options = {"--role", "--user", "--notes", "--artifact-path"}},
       approve},
      {{"presets"}, {}, list_presets},
      {{"mcp", "list"}, {}, list_mcps},
      {{"mcp", "templates"}, {}, list_templates},
      {{"mcp", "add"}, {.positionals = {"SLUG", "NAME"}}, [](const Context& c) { change_mcps(c, true); }},
      {{"mcp", "remove"}, {.positionals = {"SLUG", "NAME"}}, [](const Context& c) { change_mcps(c, false); }},
  };
}

}  // namespace bmad
