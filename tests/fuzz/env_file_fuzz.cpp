// The environment file (~/.corvantis/env): any bytes, read through the real reader from a file.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "corvantis/core/env_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis;
  fuzz::MemoryFile file(data, size);
  try {
    for (const core::EnvEntry& entry : core::read_env_file(file.path())) {
      fuzz::require(!entry.name.empty(), "an entry has a name");
      fuzz::require(entry.name.find('\n') == std::string::npos && entry.value.find('\n') == std::string::npos,
                    "an entry stays on its line");
      fuzz::require(entry.name.find('=') == std::string::npos, "the name ends at the first '='");
    }
  } catch (const std::runtime_error&) {
    // Not UTF-8: refused with an error, as documented.
  }
  return 0;
}
