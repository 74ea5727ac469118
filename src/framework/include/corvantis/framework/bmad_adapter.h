// BmadAdapter: the FrameworkAdapter that drives the external `bmad` command-line tool. Each operation
// runs the tool once or twice as a child process (arguments on the command line, a secret's value on
// standard input) and reads its exit code, standard error and the JSON it prints; the artifact
// operations and the source-hosting sidecar read and write the project tree directly.
//
// Thread-safe: the tool location is fixed at construction and nothing else is kept, so any number of
// threads may call any operation at once. secrets_set/secrets_delete change the process environment
// through core::Env, which serialises them with every other reader and with child-process starts.
#pragma once

#include <string>
#include <vector>

#include "corvantis/framework/bmad_invocation.h"
#include "corvantis/framework/framework_adapter.h"

namespace corvantis::framework {

class BmadAdapter final : public FrameworkAdapter {
 public:
  // Locates the tool from the environment (see locate_bmad) with this executable's directory.
  BmadAdapter();
  explicit BmadAdapter(BmadLocation location);

  std::string name() const override { return "bmad"; }
  std::optional<std::string> bin_path() const override { return invocation_.location().tool; }
  const BmadInvocation& invocation() const { return invocation_; }

  std::vector<Project> list_projects(const ProjectFilter& filter) override;
  std::optional<Project> get_project(const std::string& slug) override;
  core::Json get_project_status(const std::string& slug) override;
  Project create_project(const CreateProjectOptions& options) override;
  void create_project_stream(const CreateProjectOptions& options, const CreateStreamSink& sink,
                             std::stop_token stop = {}) override;
  core::Json takeover_project(const TakeoverOptions& options) override;
  core::Json classify_project(const std::string& slug) override;
  ProvisionResult provision(const std::string& slug, const std::optional<std::string>& preset) override;
  std::vector<DoctorFinding> doctor(const std::string& slug) override;
  core::Json upgrade(const std::string& slug, const std::optional<std::string>& framework_version) override;
  core::Json deploy(const std::string& slug, const DeployOptions& options) override;

  std::string project_root(const std::string& slug) override;
  std::string artifact_dir(const std::string& slug) override;
  std::string agents_dir(const std::string& slug) override;
  std::vector<PhaseDescriptor> list_phases() override;
  std::string phase_artifact_path(const std::string& slug, const std::string& phase) override;
  core::Json set_phase_status(const std::string& slug, const std::string& phase,
                              const PhaseStatusUpdate& update) override;
  core::Json record_approval(const std::string& slug, const std::string& phase,
                             const ApprovalRequest& approval) override;

  std::vector<Preset> list_presets() override;
  std::vector<MCP> list_mcps() override;
  std::vector<core::Json> list_gates(const std::string& slug) override;
  std::vector<core::Json> list_artifacts(const std::string& slug) override;
  core::Json read_artifact(const std::string& slug, const std::string& path) override;
  void mcp_add(const std::string& slug, const std::string& name) override;
  void mcp_remove(const std::string& slug, const std::string& name) override;
  std::optional<std::vector<core::Json>> list_mcp_templates() override;

  std::vector<std::string> secrets_list() override;
  void secrets_set(const std::string& name, const std::string& value) override;
  void secrets_delete(const std::string& name) override;
  std::vector<std::string> secrets_export_lines() override;

  core::Json set_tracker(const std::string& slug, const std::optional<std::string>& provider,
                         const std::optional<core::Json>& config) override;
  core::Json get_tracker_config(const std::string& slug) override;
  core::Json set_vcs(const std::string& slug, const std::optional<std::string>& provider,
                     const std::optional<core::Json>& config) override;
  core::Json get_vcs_config(const std::string& slug) override;
  core::Json delete_project(const std::string& slug, bool purge_files) override;

  // The init arguments shared by create_project and create_project_stream (without --json).
  static std::vector<std::string> init_arguments(const CreateProjectOptions& options);

 private:
  // A plain run that must exit 0; otherwise FrameworkError with the trimmed standard error, or
  // `fallback` when that is empty, and the exit code.
  void run_checked(const std::vector<std::string>& arguments, const std::string& fallback,
                   const std::optional<std::string>& stdin_text = std::nullopt) const;

  BmadInvocation invocation_;
};

}  // namespace corvantis::framework
