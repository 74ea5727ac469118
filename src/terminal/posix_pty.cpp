// The POSIX pseudo-terminal: posix_openpt for the pair, fork and execve for the child, which becomes
// the leader of a new session with the terminal as its controlling terminal. The master is
// non-blocking; read() waits in poll() on the master, on a pidfd that turns readable when the child
// exits (so a background job that still holds the terminal cannot keep the reader waiting forever),
// and on an eventfd that cancel_read() signals.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"
#include "corvantis/terminal/pty_backend.h"
#include "session_sweep.h"

namespace corvantis::terminal {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A write that makes no progress for this long gives up and reports a short count.
constexpr auto kWriteStallLimit = 3s;
// After the child exited, output still in flight is read for at most this long.
constexpr auto kDrainAfterExit = 200ms;
// How long a reader lets a streaming program write before reading again.
constexpr auto kStreamingPause = 250us;
// Without a pidfd the reader re-checks the child this often.
constexpr int kExitCheckMillis = 250;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int poll_millis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

class PosixSession final : public PtySession {
 public:
  PosixSession(pid_t pid, int master, int pid_fd, int wake_fd)
      : pid_(pid), master_(master), pid_fd_(pid_fd), wake_fd_(wake_fd) {}
  PosixSession(const PosixSession&) = delete;
  PosixSession& operator=(const PosixSession&) = delete;

  ~PosixSession() override {
    terminate(true);  // the shell, if still running, and whatever is left in its session
    reap_blocking(1s);
    close_fd(master_);
    close_fd(pid_fd_);
    close_fd(wake_fd_);
  }

  std::string read(std::size_t size) override {
    if (size == 0) size = 1;
    std::string out;
    for (;;) {
      if (cancelled_.load()) throw PtyClosed("read cancelled");
      // After a read that emptied the terminal, the next one would only say so again: wait first.
      if (!drained_) {
        bool ended = read_available(out, size);
        if (!out.empty()) return out;
        if (ended) throw PtyClosed("end of terminal output");
      }
      if (exited_at_ && Clock::now() >= *exited_at_ + kDrainAfterExit) throw PtyClosed("terminal child exited");
      // Output already back right after the terminal was emptied means a program is streaming: let
      // it write a little more, so it is read in large chunks rather than one per line. A keystroke's
      // echo after a quiet moment is read at once.
      if (drained_ && output_waiting())
        std::this_thread::sleep_for(kStreamingPause);
      else
        wait_for_output();
      drained_ = false;
    }
  }

  std::size_t write(std::string_view data) override {
    std::lock_guard lock(write_mutex_);
    std::size_t done = 0;
    auto stall_deadline = Clock::now() + kWriteStallLimit;
    while (done < data.size()) {
      ssize_t n = ::write(master_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        stall_deadline = Clock::now() + kWriteStallLimit;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "write to terminal");
      pollfd p{master_, POLLOUT, 0};
      int ready = ::poll(&p, 1, poll_millis(stall_deadline));
      if (ready == 0) break;  // the child stopped taking input
      if (ready > 0 && (p.revents & (POLLERR | POLLNVAL)))
        throw std::system_error(EIO, std::generic_category(), "write to terminal");
    }
    return done;
  }

  std::optional<std::size_t> try_write(std::string_view data) override {
    std::unique_lock lock(write_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    for (;;) {
      ssize_t n = ::write(master_, data.data(), data.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      throw std::system_error(errno, std::generic_category(), "write to terminal");
    }
  }

  bool isalive() override {
    std::lock_guard lock(reap_mutex_);
    return alive_locked();
  }

  bool terminate(bool force) override {
    if (!force) {
      signal_child(SIGHUP);
      signal_child(SIGCONT);
      return wait_exit(100ms);
    }
    kill_session();
    return wait_exit(500ms);
  }

  void kill(int sig) override { signal_child(sig); }

  void setwinsize(int rows, int cols) override {
    if (rows < 1 || rows > USHRT_MAX || cols < 1 || cols > USHRT_MAX)
      throw std::invalid_argument("window size out of range: " + std::to_string(rows) + "x" + std::to_string(cols));
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0) throw std::system_error(errno, std::generic_category(), "set window size");
  }

  bool wait_exit(std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    while (isalive()) {
      if (Clock::now() >= deadline) return false;
      if (pid_fd_ >= 0) {
        pollfd p{pid_fd_, POLLIN, 0};
        ::poll(&p, 1, poll_millis(deadline));
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return true;
  }

  void cancel_read() override {
    cancelled_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  // Appends what the master has at once, up to `size` bytes in total. True at the end of the output
  // (every slave descriptor closed and everything read).
  bool read_available(std::string& out, std::size_t size) {
    if (scratch_.size() < size) scratch_.resize(size);
    drained_ = false;
    std::size_t have = 0;
    bool ended = false;
    while (have < size) {
      ssize_t n = ::read(master_, scratch_.data() + have, size - have);
      if (n > 0) {
        have += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ended = n == 0 || errno != EAGAIN;  // Linux reports EIO once the other side is closed
      drained_ = !ended;
      break;
    }
    out.assign(scratch_.data(), have);
    return ended;
  }

  bool output_waiting() {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void wait_for_output() {
    pollfd fds[3] = {{master_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {pid_fd_, POLLIN, 0}};
    nfds_t count = exited_at_ || pid_fd_ < 0 ? 2 : 3;
    int timeout = -1;
    if (exited_at_)
      timeout = poll_millis(*exited_at_ + kDrainAfterExit);
    else if (pid_fd_ < 0)
      timeout = kExitCheckMillis;
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll terminal");
    bool child_gone = count == 3 ? (fds[2].revents & POLLIN) != 0 : (ready == 0 && pid_fd_ < 0 && !isalive());
    if (child_gone && !exited_at_) exited_at_ = Clock::now();
  }

  // Looks without reaping: an exited child stays a zombie until the destructor, so its pid (which is
  // also its group and session id) cannot be reused while the session may still be signalled.
  bool alive_locked() {
    if (exited_) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) exited_ = true;
    return !exited_;
  }

  void signal_child(int sig) {
    std::lock_guard lock(reap_mutex_);
    if (!reaped_) ::kill(pid_, sig);
  }

  // The child's group, the terminal's foreground group and whatever else still runs in the child's
  // session (jobs the shell put in groups of their own), so that nothing outlives the terminal.
  void kill_session() {
    std::lock_guard lock(reap_mutex_);
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    pid_t foreground = ::tcgetpgrp(master_);
    if (foreground > 0 && foreground != pid_) ::kill(-foreground, SIGKILL);
    kill_session_members(pid_);
  }

  void reap_blocking(std::chrono::milliseconds limit) {
    if (!wait_exit(limit)) return;  // unkillable (stuck in the kernel): nothing more we can do
    std::lock_guard lock(reap_mutex_);
    int status = 0;
    if (!reaped_ && (::waitpid(pid_, &status, WNOHANG) == pid_ || errno == ECHILD)) reaped_ = true;
  }

  const pid_t pid_;
  int master_;
  int pid_fd_;
  int wake_fd_;
  std::atomic<bool> cancelled_{false};
  std::optional<Clock::time_point> exited_at_;  // reader only: when the child's exit was seen
  std::vector<char> scratch_;                   // reader only: the read buffer, reused
  bool drained_ = false;                        // reader only: the last read found the terminal empty
  std::mutex write_mutex_;
  std::mutex reap_mutex_;  // held while signalling and reaping, so no signal hits a reused pid
  bool exited_ = false;    // guarded by reap_mutex_
  bool reaped_ = false;    // guarded by reap_mutex_
};

// Descriptors of a spawn in progress, closed on every path out.
struct SpawnFds {
  int master = -1, slave = -1, error_read = -1, error_write = -1, pid_fd = -1, wake = -1;
  ~SpawnFds() {
    for (int* fd : {&master, &slave, &error_read, &error_write, &pid_fd, &wake}) close_fd(*fd);
  }
};

// What the child reports through the error pipe when it cannot exec.
struct ChildFailure {
  int stage = 0;  // kStageChdir or kStageExec
  int error = 0;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

std::runtime_error spawn_error(int error, const std::string& subject) {
  return std::runtime_error(std::string(std::strerror(error)) + ": '" + subject + "'");
}

std::string program_path(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) != 0) throw spawn_error(errno, program);
    return program;
  }
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env)
    if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
  for (const auto& dir : core::split(path, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw spawn_error(ENOENT, program);
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

void open_pair(SpawnFds& fds, WindowSize dimensions) {
  fds.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fds.master < 0 || ::grantpt(fds.master) != 0 || ::unlockpt(fds.master) != 0)
    throw std::system_error(errno, std::generic_category(), "open pseudo-terminal");
  char name[128] = {};
  if (::ptsname_r(fds.master, name, sizeof name) != 0) throw std::system_error(errno, std::generic_category(), "ptsname");
  fds.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fds.slave < 0) throw std::system_error(errno, std::generic_category(), "open terminal slave");
  winsize size{};
  size.ws_row = static_cast<unsigned short>(dimensions.rows);
  size.ws_col = static_cast<unsigned short>(dimensions.cols);
  ::ioctl(fds.slave, TIOCSWINSZ, &size);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  fds.error_read = pipe_fds[0];
  fds.error_write = pipe_fds[1];
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const SpawnFds& fds, const char* path, char* const* argv, char* const* envp, const char* cwd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // the server ignores SIGPIPE
  ::setsid();
  ::ioctl(fds.slave, TIOCSCTTY, 0);
  for (int target = 0; target < 3; ++target) ::dup2(fds.slave, target);
  ChildFailure failure;
  if (cwd && ::chdir(cwd) != 0) {
    failure = {kStageChdir, errno};
  } else {
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path, argv, envp);
    failure = {kStageExec, errno};
  }
  [[maybe_unused]] auto ignored = ::write(fds.error_write, &failure, sizeof failure);
  ::_exit(127);
}

// Waits for the exec (the error pipe closes) or the child's report of why it failed.
void await_exec(SpawnFds& fds, pid_t pid, const std::string& program, const std::optional<std::string>& cwd) {
  close_fd(fds.error_write);
  ChildFailure failure;
  ssize_t n;
  do n = ::read(fds.error_read, &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof failure)) return;
  int status = 0;
  ::waitpid(pid, &status, 0);
  throw spawn_error(failure.error, failure.stage == kStageChdir ? cwd.value_or("") : program);
}

}  // namespace

std::unique_ptr<PtySession> spawn(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                                  const std::optional<ChildEnvironment>& env, WindowSize dimensions) {
  if (argv.empty() || argv[0].empty()) throw std::invalid_argument("empty argument vector");
  std::vector<std::string> env_entries;
  if (env)
    for (const auto& [name, value] : *env) env_entries.push_back(name + "=" + value);
  else
    env_entries = core::Env::snapshot_entries();
  std::vector<std::string> args = argv;
  for (const auto& item : args)
    if (item.find('\0') != std::string::npos) throw std::invalid_argument("argument contains a NUL byte");
  std::string path = program_path(args[0], env_entries);
  std::vector<char*> argv_c = c_strings(args);
  std::vector<char*> env_c = c_strings(env_entries);

  SpawnFds fds;
  open_pair(fds, dimensions);
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) exec_child(fds, path.c_str(), argv_c.data(), env_c.data(), cwd ? cwd->c_str() : nullptr);
  close_fd(fds.slave);
  await_exec(fds, pid, args[0], cwd);

  ::fcntl(fds.master, F_SETFL, ::fcntl(fds.master, F_GETFL) | O_NONBLOCK);
#ifdef SYS_pidfd_open
  fds.pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fds.pid_fd >= 0) ::fcntl(fds.pid_fd, F_SETFD, FD_CLOEXEC);
#endif
  fds.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fds.wake < 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  auto session = std::make_unique<PosixSession>(pid, fds.master, fds.pid_fd, fds.wake);
  fds.master = fds.pid_fd = fds.wake = -1;
  return session;
}

}  // namespace corvantis::terminal
