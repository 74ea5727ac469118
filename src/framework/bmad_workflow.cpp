// BmadAdapter: phase status, approvals, gates, the preset and MCP catalogs, the per-project MCP
// selection and deletion.
#include "bmad_output.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/framework/phase_table.h"

namespace corvantis::framework {
namespace {

// The object elements of a catalog listing; anything but a list gives none.
std::vector<core::Json> catalog_objects(const core::Json& result) {
  std::vector<core::Json> objects;
  if (!result.is_array()) return objects;
  for (const auto& item : result)
    if (item.is_object()) objects.push_back(item);
  return objects;
}

}  // namespace

core::Json BmadAdapter::set_phase_status(const std::string& slug, const std::string& phase,
                                         const PhaseStatusUpdate& update) {
  // The slug, phase and status are checked; the artifact path and agent below are recorded text,
  // passed after their flags as they are.
  std::vector<std::string> args{"phase", "set", checked_value("slug", slug), checked_value("phase", phase), "--status",
                                checked_value("status", update.status)};
  add_option(args, "--artifact-path", update.artifact_path);
  add_option(args, "--agent", update.agent);
  // When the tool prints no object, such as blank output (null) or plain text, the caller still
  // gets {"ok": true}.
  return checked_result(invocation_.run_json(args), core::Json{{"ok", true}});
}

core::Json BmadAdapter::record_approval(const std::string& slug, const std::string& phase,
                                        const ApprovalRequest& approval) {
  std::vector<std::string> args{"approve", checked_value("slug", slug), checked_value("phase", phase), "--role",
                                checked_value("role", approval.role)};
  // The approver's address, notes and artifact path are recorded text and skip checked_value;
  // absent or empty ones are omitted.
  add_option(args, "--user", approval.user_email);
  add_option(args, "--notes", approval.notes);
  add_option(args, "--artifact-path", approval.artifact_path);
  return checked_result(invocation_.run_json(args), core::Json{{"ok", true}});
}

std::vector<Preset> BmadAdapter::list_presets() { return presets_from_output(invocation_.run_json({"presets"})); }

std::vector<Preset> presets_from_output(const core::Json& result) {
  std::vector<Preset> presets;
  // A missing name becomes "", and the other scalar fields stay nullopt. The default lists are
  // empty when they are absent or are not lists.
  for (const auto& o : catalog_objects(result))
    presets.push_back({optional_text(o, "name").value_or(""), optional_text(o, "language"),
                       optional_text(o, "runtime"), optional_text(o, "description"), text_list(o, "default_mcps"),
                       text_list(o, "default_skills")});
  return presets;
}

std::vector<MCP> BmadAdapter::list_mcps() { return mcps_from_output(invocation_.run_json({"mcp", "list"})); }

std::vector<MCP> mcps_from_output(const core::Json& result) {
  std::vector<MCP> mcps;
  for (const auto& o : catalog_objects(result))
    mcps.push_back({optional_text(o, "name").value_or(""), text_list(o, "required_env_vars"),
                    optional_text(o, "description")});
  return mcps;
}

std::vector<core::Json> BmadAdapter::list_gates(const std::string& slug) {
  return gates_from_status(get_project_status(slug));
}

std::vector<core::Json> gates_from_status(const core::Json& status) {
  std::vector<core::Json> gates;
  // Any status without a `phases` list, including a blank one that run_json gives as null, yields
  // no gates.
  if (!status.is_object() || !status.contains("phases") || !status["phases"].is_array()) return gates;
  for (const auto& row : status["phases"]) {
    // value() gives null for a missing status, which never equals "in_progress", so such rows are
    // skipped.
    if (!row.is_object() || row.value("status", core::Json()) != "in_progress") continue;
    const core::Json phase = row.value("phase", core::Json());
    // Only phases that is_gate_phase accepts count. A non-string phase value is skipped rather
    // than refused.
    if (!phase.is_string() || !is_gate_phase(phase.get<std::string>())) continue;
    // Missing fields stay null in the gate, so every gate has the same four keys.
    gates.push_back(core::Json{{"phase", phase},
                               {"agent", row.value("agent", core::Json())},
                               {"artifact_path", row.value("artifact_path", core::Json())},
                               {"started_at", row.value("started_at", core::Json())}});
  }
  return gates;
}

void BmadAdapter::mcp_add(const std::string& slug, const std::string& name) {
  run_checked({"mcp", "add", checked_value("slug", slug), checked_value("MCP name", name)}, "mcp add failed");
}

void BmadAdapter::mcp_remove(const std::string& slug, const std::string& name) {
  run_checked({"mcp", "remove", checked_value("slug", slug), checked_value("MCP name", name)}, "mcp remove failed");
}

std::optional<std::vector<core::Json>> BmadAdapter::list_mcp_templates() {
  core::Json result = invocation_.run_json({"mcp", "templates"});
  std::vector<core::Json> templates;
  // Every element is kept, including non-objects, unlike catalog_objects. The result is always a
  // list, empty when the output is not an array.
  if (result.is_array()) templates.assign(result.begin(), result.end());
  return templates;
}

core::Json BmadAdapter::delete_project(const std::string& slug, bool purge_files) {
  std::vector<std::string> args{"delete", checked_value("slug", slug), "--yes"};
  if (purge_files) args.push_back("--purge-files");
  // The acknowledgement repeats the slug, so a caller gets it back even when the tool prints
  // nothing.
  return checked_result(invocation_.run_json(args), core::Json{{"ok", true}, {"slug", slug}});
}

}  // namespace corvantis::framework
