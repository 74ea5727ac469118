/*
 * Shared helpers for the terminal tests. TempHome points HOME at a temporary directory and SHELL
 * at /bin/bash for its lifetime, writes an empty .zshrc, and on destruction restores both or
 * unsets the ones that were absent. OutputCollector gathers session output under a mutex and lets
 * a test block until a substring shows up, while eventually polls any condition until a deadline.
 * The process helpers read /proc to find this process's children and zombies, count its open
 * descriptors and tell whether a pid still runs. write_script writes an executable bash script.
 */
#include "terminal/terminal_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "corvantis/core/env.h"

namespace corvantis::terminal::testing {
namespace {

// Fields 3 (state) and 4 (parent) of /proc/<pid>/stat.
bool read_stat(const std::string& pid, char& state, pid_t& parent) {
  // The split is made after the last ')' because the command name in field 2 may itself contain
  // spaces or parentheses; "12 (a (b)) S 1 …" gives state 'S' and parent 1. A process that
  // vanished makes getline fail and returns false.
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  long ppid = 0;
  fields >> state >> ppid;
  parent = static_cast<pid_t>(ppid);
  return static_cast<bool>(fields);
}

// Only all-digit /proc entries are processes. Entries that disappear between readdir and the stat
// read are skipped because read_stat fails for them.
std::vector<pid_t> children_where(bool zombies_only) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (read_stat(name, state, parent) && parent == ::getpid() && (!zombies_only || state == 'Z'))
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return found;
}

}  // namespace

TempHome::TempHome() : old_home_(core::Env::raw("HOME")), old_shell_(core::Env::raw("SHELL")) {
  core::Env::set("HOME", dir_.path().string());
  core::Env::set("SHELL", "/bin/bash");
  corvantis::testing::write_text(dir_.path() / ".zshrc", "");
}

TempHome::~TempHome() {
  if (old_home_) core::Env::set("HOME", *old_home_); else core::Env::unset("HOME");
  if (old_shell_) core::Env::set("SHELL", *old_shell_); else core::Env::unset("SHELL");
}

// notify_all wakes every pending wait_for, and each one rechecks its own needle against the grown
// text.
void OutputCollector::append(const std::string& chunk) {
  std::lock_guard lock(mutex_);
  text_ += chunk;
  changed_.notify_all();
}

// The predicate form copes with spurious wake-ups and returns at once if the needle is already
// present; it gives false when the limit passes without a match.
bool OutputCollector::wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
}

std::string OutputCollector::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void OutputCollector::clear() {
  std::lock_guard lock(mutex_);
  text_.clear();
}

// The condition is checked before the deadline, so it runs at least once even with a zero limit.
// Between checks the loop sleeps 5 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<pid_t> child_processes() { return children_where(false); }
std::vector<pid_t> zombie_children() { return children_where(true); }

// "." and ".." are skipped, and 1 is subtracted for the descriptor that opendir holds open while
// listing.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the directory stream itself
}

// A zombie, or a pid whose stat cannot be read, counts as not running.
bool process_running(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return read_stat(std::to_string(pid), state, parent) && state != 'Z';
}

// The body is prefixed with a bash shebang, and the file gets rwx for the owner and read for group
// and others, so it can be run directly as a shell.
void write_script(const std::filesystem::path& path, const std::string& body) {
  corvantis::testing::write_text(path, "#!/bin/bash\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
}

}  // namespace corvantis::terminal::testing
