// Where the two stores live: <home>/.corvantis/checkpoints.db and <home>/.corvantis/memory.db, with
// home = HOME, else USERPROFILE, else "." (CORVANTIS_CONFIG_DIR does not move them). Resolving a path
// creates the directory. Safe from any thread.
#pragma once

#include <filesystem>

namespace corvantis::agent {

std::filesystem::path checkpoint_path();
std::filesystem::path memory_store_path();

}  // namespace corvantis::agent
