#include "corvantis/core/paths.h"

#include "corvantis/core/env.h"

namespace corvantis::core {

// Resolves the user's home directory and the configuration directory from environment variables,
// falling back to "." when none is set.
std::filesystem::path home_dir() {
  if (auto home = Env::get("HOME")) return *home;
  if (auto profile = Env::get("USERPROFILE")) return *profile;
  return ".";
}

std::filesystem::path home_dir_from_home_only() {
  if (auto home = Env::get("HOME")) return *home;
  return ".";
}

std::filesystem::path corvantis_home() { return home_dir() / ".corvantis"; }

std::filesystem::path config_dir() {
  // When CORVANTIS_CONFIG_DIR is set, it replaces the whole home/.corvantis default.
  if (auto dir = Env::get("CORVANTIS_CONFIG_DIR")) return *dir;
  return corvantis_home();
}

}  // namespace corvantis::core
