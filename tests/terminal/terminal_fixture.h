// Shared helpers of the terminal tests: a temporary home for the shells (with an empty .zshrc, so zsh
// starts without its first-run menu), output collected from a reader thread with bounded waits, and
// checks on the processes this test process left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/test_support.h"

namespace corvantis::terminal::testing {

using namespace std::chrono_literals;

// Points HOME (and SHELL) at a fresh directory for the life of the object and restores them after.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  corvantis::testing::TempDir dir_;
  std::optional<std::string> old_home_, old_shell_;
};

// Text appended by one thread and waited for by another.
class OutputCollector {
 public:
  void append(const std::string& chunk);
  // True once the collected text contains `needle` (false after `limit`).
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 15s) const;
  std::string text() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
};

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s);

// Children of this process: every one, and those that are zombies.
std::vector<pid_t> child_processes();
std::vector<pid_t> zombie_children();
// Open descriptors of this process.
std::size_t open_descriptor_count();
// True while `pid` exists and is not a zombie.
bool process_running(pid_t pid);

// An executable script at `path` with `body` after a bash shebang line.
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace corvantis::terminal::testing
