// The tool's registry of projects, their phase rows, approvals and deployment records: one SQLite file
// under the user's home (~/.bmad/registry.db). Concurrent runs of the tool share it through SQLite's
// own locking (WAL, busy timeout, BEGIN IMMEDIATE for every change).
//
// A Registry is used by one thread (the tool is single-threaded).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "sqlite.h"

namespace bmad {

using corvantis::core::Json;

struct ProjectRecord {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> client_name;
  std::optional<long long> tier;
  std::string status = "active";
  std::string project_context = "greenfield";
  std::optional<std::string> preset;
  std::optional<std::string> bmad_version;
  Json mcps = Json::array();
  std::string local_path;
  std::optional<std::string> github_repo;
  std::optional<std::string> description;
  std::optional<std::string> tracker_provider;
  std::optional<std::string> tracker_config;  // JSON text of an object
  std::optional<std::string> vcs_provider;
  std::string created_at;
  std::string updated_at;
};

struct PhaseRow {
  std::string phase;
  std::string status = "pending";
  std::optional<std::string> agent;
  std::optional<std::string> artifact_path;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> approved_by;
};

struct ApprovalRow {
  long long id = 0;
  std::string phase;
  std::string role;
  std::optional<std::string> user;
  std::optional<std::string> notes;
  std::optional<std::string> artifact_path;
  std::string approved_at;
};

struct DeploymentRow {
  std::string env;
  std::optional<std::string> target, url, sha, status, notes;
  std::string created_at;
};

// ~/.bmad, created with mode 0700 when missing.
std::filesystem::path tool_home();

class Registry {
 public:
  Registry();
  Database& db() { return db_; }

  std::optional<ProjectRecord> find(const std::string& slug);
  std::optional<ProjectRecord> find_by_path(const std::string& local_path);
  std::vector<ProjectRecord> all();
  // A slug made from the name that no project uses yet.
  std::string unique_slug(const std::string& name);

  void insert(const ProjectRecord& project, const std::vector<PhaseRow>& phases);
  void update(const ProjectRecord& project);
  // Removes the project and everything recorded for it; returns the number of rows deleted.
  long long remove(const std::string& project_id);

  std::vector<PhaseRow> phases(const std::string& project_id);
  void save_phase(const std::string& project_id, const PhaseRow& row);
  ApprovalRow add_approval(const std::string& project_id, ApprovalRow approval);
  std::vector<ApprovalRow> approvals(const std::string& project_id);
  void add_deployment(const std::string& project_id, const DeploymentRow& deployment);

 private:
  Database db_;
};

// The JSON shapes the tool prints.
Json project_json(const ProjectRecord& project);
Json phase_json(const PhaseRow& row);
Json approval_json(const ApprovalRow& approval, const std::string& slug);

}  // namespace bmad
