// Starting a child process with posix_spawn: its own process group, default signal handling, no
// inherited descriptors beyond 0-2, and the parent's ends of its pipes. Internal to core.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "corvantis/core/process.h"
#include "corvantis/core/unique_fd.h"

namespace corvantis::core {

struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd stdin_pipe;   // write end, only when stdin_data was given or stdin is kept open
  UniqueFd stdout_pipe;  // read end
  UniqueFd stderr_pipe;  // read end, only when not merged
};

// Starts the child. On failure returns nullopt and sets `error` to a message that names the program
// or the working directory, as in "No such file or directory: 'bmad'".
std::optional<SpawnedChild> spawn_child(const ProcessOptions& options, std::string& error);

// Looks `program` up in the directories of `path_value` (":"-separated; empty entries are skipped,
// so the current directory is never searched by accident).
std::optional<std::filesystem::path> find_on_path(const std::string& program, std::string_view path_value);

}  // namespace corvantis::core
