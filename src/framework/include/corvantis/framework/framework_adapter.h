// FrameworkAdapter: the one seam between the backend and the workflow framework that scaffolds
// projects, keeps their phase, gate and approval state, provisions presets and MCP servers and stores
// secrets. Nothing outside an implementation knows which framework stands behind it; callers take a
// FrameworkAdapter& (or the shared instance of get_adapter()).
//
// Thread-safety: implementations keep no mutable state of their own, so one instance is shared by
// request handlers and agent tools on any number of threads without external synchronisation.
// Concurrent operations become concurrent runs of the framework; its own store must tolerate them.
//
// Every operation signals an expected failure with FrameworkError. A framework that cannot be reached
// at all (its tool cannot be started) surfaces as another exception, which callers treat as an
// internal error.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/framework/framework_error.h"
#include "corvantis/framework/records.h"

namespace corvantis::framework {

struct ProjectFilter {
  bool awaiting_approval = false;           // only projects with a gate awaiting approval
  std::optional<std::string> client;
  std::optional<std::string> preset;
};

struct CreateProjectOptions {
  std::string path;                         // required
  std::string name;                         // required
  std::optional<std::string> client;
  std::optional<long long> tier;
  std::optional<std::string> preset = std::string("minimal");  // nullopt or "" passes no preset
  std::optional<std::vector<std::string>> with_mcps;
  std::optional<std::vector<std::string>> without_mcps;
  std::optional<std::string> github_repo;
  bool git_init = true;
  bool starter = false;
  std::optional<std::string> description;
};

struct TakeoverOptions {
  std::optional<std::string> path;
  std::optional<std::string> repo;          // a clone URL
  std::string name;                         // required
  std::optional<std::string> client;
  std::optional<std::string> preset = std::string("auto");
  std::optional<long long> tier;
};

// Deployment record options; `env` is required ("staging" or "production"), the others are passed
// only when given (an empty string is still passed).
struct DeployOptions {
  std::optional<std::string> env;
  std::optional<std::string> target;
  std::optional<std::string> url;
  std::optional<std::string> sha;
  std::optional<std::string> status;
  std::optional<std::string> notes;
};

struct PhaseStatusUpdate {
  std::string status;                       // "pending", "in_progress", "completed" or "blocked"
  std::optional<std::string> artifact_path;
  std::optional<std::string> agent;
};

struct ApprovalRequest {
  std::string role;                         // an approver role
  std::optional<std::string> user_email;
  std::optional<std::string> notes;
  std::optional<std::string> artifact_path;
};

// Receives the events of a streamed creation: any number of ("log", text) and one final ("done",
// object). Returns false when the consumer has gone away; the stream then stops at once.
using CreateStreamSink = std::function<bool(const std::string& event, const core::Json& data)>;

class FrameworkAdapter {
 public:
  FrameworkAdapter() = default;
  FrameworkAdapter(const FrameworkAdapter&) = delete;
  FrameworkAdapter& operator=(const FrameworkAdapter&) = delete;
  virtual ~FrameworkAdapter() = default;

  // The framework's name ("bmad").
  virtual std::string name() const = 0;

  virtual std::vector<Project> list_projects(const ProjectFilter& filter) = 0;
  // nullopt when the framework does not know the project or the lookup failed.
  virtual std::optional<Project> get_project(const std::string& slug) = 0;
  // The full phase, gate and artifact state as the framework reports it.
  virtual core::Json get_project_status(const std::string& slug) = 0;
  virtual Project create_project(const CreateProjectOptions& options) = 0;
  // Streams progress to `sink` and ends with one "done" event holding either `project` and `log` or
  // `error` and `log`. When `sink` returns false or `stop` is requested (from any thread), the work is
  // abandoned and no "done" event is sent.
  virtual void create_project_stream(const CreateProjectOptions& options, const CreateStreamSink& sink,
                                     std::stop_token stop = {}) = 0;
  // The adopted project. A failure may carry details with "code", "hint" and "stderr".
  virtual core::Json takeover_project(const TakeoverOptions& options) = 0;
  virtual core::Json classify_project(const std::string& slug) = 0;
  // Swaps the preset's skills and MCP servers into the project; nullopt lets the framework choose.
  virtual ProvisionResult provision(const std::string& slug, const std::optional<std::string>& preset) = 0;
  virtual std::vector<DoctorFinding> doctor(const std::string& slug) = 0;
  virtual core::Json upgrade(const std::string& slug, const std::optional<std::string>& framework_version) = 0;
  virtual core::Json deploy(const std::string& slug, const DeployOptions& options) = 0;

  // Absolute path of the project root; fails when the project is unknown.
  virtual std::string project_root(const std::string& slug) = 0;
  virtual std::string artifact_dir(const std::string& slug) = 0;
  virtual std::string agents_dir(const std::string& slug) = 0;
  // The canonical phase order; a fresh copy on every call.
  virtual std::vector<PhaseDescriptor> list_phases() = 0;
  // Absolute path of a phase's artifact; fails for an unknown phase id without asking the framework.
  virtual std::string phase_artifact_path(const std::string& slug, const std::string& phase) = 0;
  virtual core::Json set_phase_status(const std::string& slug, const std::string& phase,
                                      const PhaseStatusUpdate& update) = 0;
  // Records the approval; the framework also mirrors it into the project's approvals file.
  virtual core::Json record_approval(const std::string& slug, const std::string& phase,
                                     const ApprovalRequest& approval) = 0;

  virtual std::vector<Preset> list_presets() = 0;
  virtual std::vector<MCP> list_mcps() = 0;
  // One entry per gate whose phase is in progress.
  virtual std::vector<core::Json> list_gates(const std::string& slug) = 0;
  virtual std::vector<core::Json> list_artifacts(const std::string& slug) = 0;
  // The text of an artifact; `path` is relative to the project root and confined to the artifact
  // directory.
  virtual core::Json read_artifact(const std::string& slug, const std::string& path) = 0;
  virtual void mcp_add(const std::string& slug, const std::string& name) = 0;
  virtual void mcp_remove(const std::string& slug, const std::string& name) = 0;

  virtual std::vector<std::string> secrets_list() = 0;
  // Stores the secret and then sets it in this process's environment.
  virtual void secrets_set(const std::string& name, const std::string& value) = 0;
  // Removes the secret and then removes it from this process's environment.
  virtual void secrets_delete(const std::string& name) = 0;
  // "export NAME='value'" lines of the stored secrets, for start-up hydration.
  virtual std::vector<std::string> secrets_export_lines() = 0;

  // nullopt or "none" as the provider clears the binding.
  virtual core::Json set_tracker(const std::string& slug, const std::optional<std::string>& provider,
                                 const std::optional<core::Json>& config) = 0;
  // Object with `provider` and `config` (either may be null).
  virtual core::Json get_tracker_config(const std::string& slug) = 0;
  virtual core::Json set_vcs(const std::string& slug, const std::optional<std::string>& provider,
                             const std::optional<core::Json>& config) = 0;
  virtual core::Json get_vcs_config(const std::string& slug) = 0;
  // Removes the project from the registry; with `purge_files` also its tree on disk, once the framework
  // has verified that it manages the directory.
  virtual core::Json delete_project(const std::string& slug, bool purge_files) = 0;

  // Optional members. The resolved location of the framework tool, when the implementation has one.
  virtual std::optional<std::string> bin_path() const { return std::nullopt; }
  // MCP server templates; nullopt when the implementation offers none (treat like a failure).
  virtual std::optional<std::vector<core::Json>> list_mcp_templates() { return std::nullopt; }
};

}  // namespace corvantis::framework
