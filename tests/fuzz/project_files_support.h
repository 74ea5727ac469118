// Helpers of the harnesses for files that travel with a project: a scratch directory for the
// project (and a home) that the readers are pointed at, and a framework adapter that refuses every
// operation a harness does not override.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/framework/framework_adapter.h"

namespace corvantis::fuzz {

// A fresh directory (in memory where /dev/shm exists), removed with everything in it when the object
// is destroyed: harnesses keep one for the whole run.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view tag) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                          "/fuzz-" + std::string(tag) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces the file at `path` with `bytes`, creating its directory when missing.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every framework operation throws std::logic_error until a harness overrides the ones its code path
// uses, so a path that starts using another one shows up at once instead of getting a made-up answer.

class RefusingFramework : public framework::FrameworkAdapter {
 public:
  using Json = core::Json;

  std::string name() const override { return "fuzz"; }
  std::vector<framework::Project> list_projects(const framework::ProjectFilter&) override { refuse(); }
  std::optional<framework::Project> get_project(const std::string&) override { refuse(); }
  Json get_project_status(const std::string&) override { refuse(); }
  framework::Project create_project(const framework::CreateProjectOptions&) override { refuse(); }
  void create_project_stream(const framework::CreateProjectOptions&, const framework::CreateStreamSink&,
                             std::stop_token) override { refuse(); }
  Json takeover_project(const framework::TakeoverOptions&) override { refuse(); }
  Json classify_project(const std::string&) override { refuse(); }
  framework::ProvisionResult provision(const std::string&, const std::optional<std::string>&) override { refuse(); }
  std::vector<framework::DoctorFinding> doctor(const std::string&) override { refuse(); }
  Json upgrade(const std::string&, const std::optional<std::string>&) override { refuse(); }
  Json deploy(const std::string&, const framework::DeployOptions&) override { refuse(); }
  std::string project_root(const std::string&) override { refuse(); }
  std::string artifact_dir(const std::string&) override { refuse(); }
  std::string agents_dir(const std::string&) override { refuse(); }
  std::vector<framework::PhaseDescriptor> list_phases() override { refuse(); }
  std::string phase_artifact_path(const std::string&, const std::string&) override { refuse(); }
  Json set_phase_status(const std::string&, const std::string&, const framework::PhaseStatusUpdate&) override { refuse(); }
  Json record_approval(const std::string&, const std::string&, const framework::ApprovalRequest&) override { refuse(); }
  std::vector<framework::Preset> list_presets() override { refuse(); }
  std::vector<framework::MCP> list_mcps() override { refuse(); }
  std::vector<Json> list_gates(const std::string&) override { refuse(); }
  std::vector<Json> list_artifacts(const std::string&) override { refuse(); }
  Json read_artifact(const std::string&, const std::string&) override { refuse(); }
  void mcp_add(const std::string&, const std::string&) override { refuse(); }
  void mcp_remove(const std::string&, const std::string&) override { refuse(); }
  std::vector<std::string> secrets_list() override { refuse(); }
  void secrets_set(const std::string&, const std::string&) override { refuse(); }
  void secrets_delete(const std::string&) override { refuse(); }
  std::vector<std::string> secrets_export_lines() override { refuse(); }
  Json set_tracker(const std::string&, const std::optional<std::string>&, const std::optional<Json>&) override { refuse(); }
  Json get_tracker_config(const std::string&) override { refuse(); }
  Json set_vcs(const std::string&, const std::optional<std::string>&, const std::optional<Json>&) override { refuse(); }
  Json get_vcs_config(const std::string&) override { refuse(); }
  Json delete_project(const std::string&, bool) override { refuse(); }

 protected:
  [[noreturn]] static void refuse() { throw std::logic_error("a framework operation this harness does not expect"); }
};

}  // namespace corvantis::fuzz
