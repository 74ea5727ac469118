/*
 * Builds the child-process settings shared by the shell tools, picks their working directory, and
 * turns a process result into one exit code.
 */
#include "shell_process.h"

#include "corvantis/agent/tools/shell_tools.h"
#include "corvantis/core/env.h"
#include "corvantis/core/paths.h"

namespace corvantis::agent {

core::ProcessOptions shell_process_options(const std::string& command, const std::filesystem::path& cwd,
                                           std::chrono::milliseconds timeout) {
  core::ProcessOptions options;
  options.argv = {"/bin/sh", "-c", command};
  std::vector<std::string> env;
  // Existing CI and NO_COLOR entries are dropped (rfind at 0 is a prefix test) so the appended
  // values are the only copies.
  for (std::string& entry : core::Env::snapshot_entries()) {
    if (entry.rfind("CI=", 0) != 0 && entry.rfind("NO_COLOR=", 0) != 0) env.push_back(std::move(entry));
  }
  env.push_back("CI=1");
  env.push_back("NO_COLOR=1");
  options.env = std::move(env);
  options.cwd = cwd;
  options.merge_stderr = true;
  options.timeout = timeout;
  options.max_line = kShellLineLimit;
  return options;
}

std::filesystem::path shell_working_directory(const std::optional<std::string>& project_root) {
  return project_root ? std::filesystem::path(*project_root) : core::home_dir_from_home_only();
}

int shell_exit_code(const core::ProcessResult& result) {
  // A signal wins over the exit status: a process ended by signal 9 yields -9.
  return result.signal != 0 ? -result.signal : result.exit_code;
}

}  // namespace corvantis::agent
