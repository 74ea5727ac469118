/*
 * Turns each framework record into a JSON object with one key per field. Absent optionals become
 * null through a small helper, so every key is always present. String vectors become JSON arrays.
 * is_approver_role checks a role against the fixed approver list.
 */
#include "corvantis/framework/records.h"

#include <algorithm>

namespace corvantis::framework {
namespace {

template <typename T>
Json optional_json(const std::optional<T>& value) {
  // An engaged optional is wrapped in a Json (for mcps, the stored Json itself); an empty one
  // becomes null, e.g. tier nullopt gives "tier": null rather than a missing key.
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

bool is_approver_role(const std::string& role) {
  // An exact, case-sensitive match against the four kApproverRoles entries, e.g. "admin" passes
  // while "Admin" and "" fail.
  return std::any_of(std::begin(kApproverRoles), std::end(kApproverRoles), [&](const char* r) { return role == r; });
}

Json to_json(const Project& p) {
  // framework_version is filled by parse_project_row from the row's bmad_version key, and mcps
  // holds the array it accepted (a list, or a string holding one), so it is null for any other
  // shape.
  return Json{{"id", p.id},
              {"slug", p.slug},
              {"name", p.name},
              {"client_name", optional_json(p.client_name)},
              {"tier", optional_json(p.tier)},
              {"status", p.status},
              {"project_context", p.project_context},
              {"preset", optional_json(p.preset)},
              {"framework_version", optional_json(p.framework_version)},
              {"mcps", optional_json(p.mcps)},
              {"local_path", p.local_path},
              {"github_repo", optional_json(p.github_repo)}};
}

Json to_json(const PhaseDescriptor& phase) {
  return Json{{"id", phase.id},
              {"title", phase.title},
              {"artifact_rel", phase.artifact_rel},
              {"persona_rel", optional_json(phase.persona_rel)},
              {"gated", phase.gated},
              {"required_approver_role", phase.required_approver_role}};
}

Json to_json(const ProvisionResult& r) {
  return Json{{"preset", r.preset},
              {"mcps", r.mcps},
              {"skills", r.skills},
              {"missing_skills", r.missing_skills},
              {"missing_mcps", r.missing_mcps}};
}

Json to_json(const DoctorFinding& finding) {
  return Json{{"severity", finding.severity}, {"message", finding.message}};
}

Json to_json(const Preset& p) {
  return Json{{"name", p.name},
              {"language", optional_json(p.language)},
              {"runtime", optional_json(p.runtime)},
              {"description", optional_json(p.description)},
              {"default_mcps", p.default_mcps},
              {"default_skills", p.default_skills}};
}

Json to_json(const MCP& mcp) {
  return Json{{"name", mcp.name}, {"required_env_vars", mcp.required_env_vars}, {"description", optional_json(mcp.description)}};
}

}  // namespace corvantis::framework
