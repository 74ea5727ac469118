// The two path roots the whole backend shares, read from the environment at each call. Safe from any
// thread.
#pragma once

#include <filesystem>

namespace corvantis::core {

// HOME, else USERPROFILE, else "." (an empty value counts as unset).
std::filesystem::path home_dir();
// HOME only, else "." (used by the per-thread event log and the shell-log directory).
std::filesystem::path home_dir_from_home_only();
// <home_dir()>/.corvantis: the fixed location of env, checkpoints.db and memory.db.
std::filesystem::path corvantis_home();
// CORVANTIS_CONFIG_DIR when set and non-empty (used as is), else corvantis_home().
std::filesystem::path config_dir();

}  // namespace corvantis::core
