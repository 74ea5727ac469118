/*
 * Builds the two database paths inside the corvantis home directory, creating that directory on
 * every call so the file can be opened there.
 */
#include "corvantis/agent/store/store_paths.h"

#include "corvantis/core/paths.h"

namespace corvantis::agent {
namespace {

std::filesystem::path in_corvantis_home(const char* name) {
  std::filesystem::path dir = core::corvantis_home();
  std::filesystem::create_directories(dir);
  return dir / name;
}

}  // namespace

std::filesystem::path checkpoint_path() { return in_corvantis_home("checkpoints.db"); }
std::filesystem::path memory_store_path() { return in_corvantis_home("memory.db"); }

}  // namespace corvantis::agent
