/*
 * Starts a child with posix_spawn. Arguments, environment, program and working directory are
 * checked in the parent so that errors name their subject. Close-on-exec pipes are created, and
 * spawn file actions and attributes set the child's descriptors 0-2, process group and signal
 * state. The parent's pipe ends are returned in non-blocking mode, and program lookup walks a
 * colon-separated PATH.
 */
#include "spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::core {
namespace {

// This is used when the child's environment has no PATH entry, or when the parent's PATH is unset
// for which().
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symlinks, so a link to an executable regular file counts, while directories are
  // rejected even when searchable.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string quoted_error(int error, const std::string& subject) {
  return std::string(std::strerror(error)) + ": '" + subject + "'";
}

// A C string ends at its first NUL, so such an entry would reach the child cut short; it is
// refused instead.
bool has_nul(const std::vector<std::string>& items) {
  for (const auto& item : items)
    if (item.find('\0') != std::string::npos) return true;
  return false;
}

// The pointers point into `items`, which must outlive the result unchanged; the trailing nullptr
// ends the array, as posix_spawn expects.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// PATH of the child's environment, as execvpe would use it.
std::string path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env)
    if (entry.rfind("PATH=", 0) == 0) return entry.substr(5);
  return std::string(kDefaultPath);
}

struct Pipe {
  UniqueFd read, write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child, except where dup2 places them on 0-2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

// posix_spawn attributes and file actions, released on every path out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void set_attributes(posix_spawnattr_t& attr, bool own_group) {
  // A new process group (so the whole tree can be killed), no blocked signals, and every signal at
  // its default: a server that ignores SIGPIPE must not hand that on to its children.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The handling of SIGKILL and SIGSTOP can't be changed, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // setpgroup(0) only takes effect with POSIX_SPAWN_SETPGROUP, so without own_group the child
  // stays in the parent's group.
  posix_spawnattr_setflags(&attr, (own_group ? POSIX_SPAWN_SETPGROUP : 0) | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& program, std::string_view path_value) {
  if (program.empty()) return std::nullopt;
  // A name that contains a slash is taken as a path and never searched.
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
  for (const std::string& dir : split(path_value, ':')) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<SpawnedChild> spawn_child(const ProcessOptions& options, std::string& error) {
  if (options.argv.empty() || options.argv[0].empty()) {
    error = "empty argument vector";
    return std::nullopt;
  }
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = options.env ? *options.env : Env::snapshot_entries();
  if (has_nul(argv) || has_nul(env)) {
    error = "argument or environment entry contains a NUL byte";
    return std::nullopt;
  }
  const std::string& program = argv[0];
  std::optional<std::filesystem::path> executable =
      program.find('/') != std::string::npos ? std::optional(std::filesystem::path(program)) : find_on_path(program, path_of(env));
  if (!executable) {
    error = quoted_error(ENOENT, program);
    return std::nullopt;
  }
  if (!options.cwd.empty()) {
    // Checked here because a failed chdir in the child reports only an errno, naming nothing.
    struct stat st {};
    // Example: a cwd that exists but is a regular file gives ENOTDIR, reported as the strerror
    // text followed by the quoted path.
    int problem = ::stat(options.cwd.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (problem != 0) {
      error = quoted_error(problem, options.cwd.string());
      return std::nullopt;
    }
  }

  Pipe in, out, err;
  const bool stdin_pipe = options.stdin_data || options.keep_stdin_open;
  // When stderr is merged, no stderr pipe is made, so the returned stderr_pipe is empty.
  if ((stdin_pipe && !make_pipe(in)) || !make_pipe(out) || (!options.merge_stderr && !make_pipe(err))) {
    error = quoted_error(errno, "pipe");
    return std::nullopt;
  }
  SpawnSetup setup;
  set_attributes(setup.attr, options.own_group);
  auto& actions = setup.actions;
  if (stdin_pipe)
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, options.merge_stderr ? out.write.get() : err.write.get(), 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Every descriptor from 3 up is closed in the child, so only the three standard ones survive.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> argv_c = c_strings(argv);
  std::vector<char*> env_c = c_strings(env);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not through errno.
  int rc = ::posix_spawn(&pid, executable->c_str(), &actions, &setup.attr, argv_c.data(), env_c.data());
  if (rc != 0) {
    error = quoted_error(rc, program);
    return std::nullopt;
  }
  SpawnedChild child;
  child.pid = pid;
  // The child's ends (in.read, out.write, err.write) close when the Pipe objects go out of scope,
  // so the parent sees end of output once the child and its descendants close theirs.
  child.stdin_pipe = std::move(in.write);
  child.stdout_pipe = std::move(out.read);
  child.stderr_pipe = std::move(err.read);
  for (const UniqueFd* fd : {&child.stdin_pipe, &child.stdout_pipe, &child.stderr_pipe})
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  return child;
}

std::optional<std::filesystem::path> which(const std::string& program) {
  // Searches the parent's PATH, or the default directories when PATH is unset.
  return find_on_path(program, Env::get_or("PATH", kDefaultPath));
}

}  // namespace corvantis::core
