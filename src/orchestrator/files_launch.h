// Starting a desktop program (an editor, the system opener) for the user and letting it go: no shell,
// standard streams on the null device, its own session, so that it outlives the request and the
// backend, and is never left behind as a zombie: the intermediate child is reaped before returning
// and the program itself is adopted by the system once it runs.
//
// Safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvantis::orchestrator {

// Runs `program` with `args` (argv[0] is the program's file name) in the environment of core::Env.
// Returns once the program has been executed. Throws std::system_error with the errno of the failure
// (ENOENT when the program is not there, EACCES when it may not be run, or a failed fork).
// REQUIRES: `program` is an absolute path.
void launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace corvantis::orchestrator
