// The plain value records of the workflow-framework layer. At the HTTP boundary each is written as a
// JSON object whose keys are its field names, in declaration order (to_json below).
//
// Immutable values: safe to share between threads once built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::framework {

using core::Json;

// One project known to the framework.
struct Project {
  std::string id;                                   // "" when the framework gives none
  std::string slug;
  std::string name;
  std::optional<std::string> client_name;
  std::optional<long long> tier;                    // 1 to 3 when set
  std::string status;                               // "" when absent
  std::string project_context = "greenfield";
  std::optional<std::string> preset;
  std::optional<std::string> framework_version;
  std::optional<Json> mcps;                         // a JSON array when present
  std::string local_path;
  std::optional<std::string> github_repo;
};

// The roles that may approve a gate.
inline constexpr const char* kApproverRoles[] = {"architect", "business", "developer", "admin"};
bool is_approver_role(const std::string& role);

// One step of the framework's canonical phase order.
struct PhaseDescriptor {
  std::string id;
  std::string title;
  std::string artifact_rel;                 // relative to the project root, forward slashes
  std::optional<std::string> persona_rel;   // relative to the project root
  bool gated = false;
  std::string required_approver_role = "architect";
};

struct ProvisionResult {
  std::string preset;
  std::vector<std::string> mcps;
  std::vector<std::string> skills;
  std::vector<std::string> missing_skills;
  std::vector<std::string> missing_mcps;
};

struct DoctorFinding {
  std::string severity;
  std::string message;
};

struct Preset {
  std::string name;
  std::optional<std::string> language;
  std::optional<std::string> runtime;
  std::optional<std::string> description;
  std::vector<std::string> default_mcps;
  std::vector<std::string> default_skills;
};

struct MCP {
  std::string name;
  std::vector<std::string> required_env_vars;
  std::optional<std::string> description;
};

// Absent optionals are written as null.
Json to_json(const Project& project);
Json to_json(const PhaseDescriptor& phase);
Json to_json(const ProvisionResult& result);
Json to_json(const DoctorFinding& finding);
Json to_json(const Preset& preset);
Json to_json(const MCP& mcp);

template <typename Record>
Json to_json(const std::vector<Record>& records) {
  Json list = Json::array();
  for (const auto& record : records) list.push_back(to_json(record));
  return list;
}

}  // namespace corvantis::framework
