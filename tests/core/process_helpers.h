// Helpers for tests that start child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace corvantis::testing {

// True once `pid` no longer runs (gone, or a zombie nobody reaped yet). Waits up to `limit` for that,
// since a killed process takes a moment to die; the limit only keeps a broken test from hanging.
inline bool process_ends(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (!stat || close == std::string::npos || text.compare(close, 3, ") Z") == 0) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace corvantis::testing
