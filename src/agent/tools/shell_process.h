// How the shell tools start a command as a child process: /bin/sh -c <command> in its own process
// group, standard error merged into standard output, standard input from /dev/null, the backend's
// environment plus CI=1 and NO_COLOR=1, output lines cut at kShellLineLimit bytes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "corvantis/core/process.h"

namespace corvantis::agent {

core::ProcessOptions shell_process_options(const std::string& command, const std::filesystem::path& cwd,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// The project root, else HOME, else the current directory.
std::filesystem::path shell_working_directory(const std::optional<std::string>& project_root);

// The exit status, or the negative number of the signal that ended the process.
int shell_exit_code(const core::ProcessResult& result);

}  // namespace corvantis::agent
