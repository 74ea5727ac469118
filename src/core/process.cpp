/*
 * Runs a child process and exchanges data with it through non-blocking pipes. start() takes the
 * pipes from spawn_child, and each read loop (read_line, read_all, drain_stderr, wait) calls
 * pump(), which polls once, writes pending stdin, fills the stdout line buffer and the stderr
 * buffer, and reports exit, deadline or plain I/O. A deadline marks the run timed out and kills
 * the child. reap() records the exit status once, under reap_mutex_. Other threads may use
 * write_stdin, close_stdin, stderr_tail, interrupt_reads and kill, each behind its own mutex.
 */
#include "corvantis/core/process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "spawn.h"

namespace corvantis::core {
namespace {

// The bound on each read and on each stdin write that pump makes; read_into's stack buffer has
// this size.
constexpr std::size_t kChunk = 65536;
constexpr int kExitCheckMs = 10;  // exit polling interval when the kernel has no pidfd

// write() that cannot raise SIGPIPE in this process when the child has closed its end of the pipe:
// the signal is blocked for the call and a SIGPIPE it caused is consumed.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, pending, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was already pending belongs to something else and is left alone; only one
  // raised by this write is consumed, by a zero-timeout sigtimedwait, and errno is restored after
  // the old mask is put back.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Appends what the pipe holds, as far as `room` allows (the rest is dropped); false at end of output
// or on an error.
bool read_into(int fd, std::string& out, std::size_t& room) {
  char buffer[kChunk];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    // With room at zero, the bytes are still read and then dropped, so the child never stalls on a
    // full pipe.
    const std::size_t kept = std::min(static_cast<std::size_t>(n), room);
    out.append(buffer, kept);
    room -= kept;
    return true;
  }
  // EAGAIN and EINTR mean that nothing is available yet, so the descriptor stays open; end of
  // output or any other error makes the caller close it.
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps the last `tail` bytes, starting at a character boundary.
void keep_tail(std::string& text, std::size_t tail) {
  if (text.size() <= tail) return;
  std::size_t start = text.size() - tail;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  text.erase(0, start);
}

}  // namespace

// A child that is still running is killed and reaped, so that no zombie is left, and then the
// descriptors are closed.
Process::~Process() {
  if (pid_ > 0) {
    kill();
    reap();
  }
  close_pipes();
}

bool Process::start(const ProcessOptions& options) {
  // A second start on the same object fails and leaves the running child untouched.
  if (pid_ >= 0) {
    error_ = "process already started";
    return false;
  }
  auto child = spawn_child(options, error_);
  if (!child) {
    result_.started = false;
    result_.error = error_;
    return false;
  }
  pid_ = child->pid;
  // With own_group the child leads its own process group, so the negative pid signals the whole
  // group.
  kill_target_ = options.own_group ? -pid_ : pid_;
  in_fd_ = child->stdin_pipe.release();
  out_fd_ = child->stdout_pipe.release();
  err_fd_ = child->stderr_pipe.release();
  // Through syscall(): the C library's wrapper header of this era lacks C++ linkage.
  pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (options.stdin_data) stdin_data_ = *options.stdin_data;
  // A max_output of zero means no limit, because npos as room never runs out.
  out_room_ = err_room_ = options.max_output > 0 ? options.max_output : std::string::npos;
  out_ = LineBuffer(options.max_line);
  // Stdin moves to input_fd_, which only write_stdin writes to, so pump never touches it. Any
  // stdin_data is dropped, and an eventfd is created so that interrupt_reads can wake a blocked
  // poll.
  if (options.keep_stdin_open) {
    std::lock_guard lock(input_mutex_);
    input_fd_ = std::exchange(in_fd_, -1);
    stdin_data_.clear();
    interrupt_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  // With nothing to send, stdin is closed at once and the child sees end of input.
  if (stdin_data_.empty()) close_fd(in_fd_);
  stderr_tail_ = options.stderr_tail;
  // A stderr tail overrides the stderr byte cap: everything is read, and the buffer is cut to the
  // tail after each read.
  if (stderr_tail_ > 0) err_room_ = std::string::npos;
  if (options.timeout.count() > 0) {
    has_deadline_ = true;
    deadline_ = std::chrono::steady_clock::now() + options.timeout;
  }
  return true;
}

// One poll round over the open descriptors. watch_exit adds the pidfd to the set, and `until` caps
// how long the poll may wait.
Process::Wake Process::pump(bool watch_exit, std::optional<std::chrono::steady_clock::time_point> until) {
  using namespace std::chrono;
  if (has_deadline_ && steady_clock::now() >= deadline_) return Wake::Deadline;
  pollfd fds[5];
  nfds_t count = 0;
  auto add = [&](int fd, short events) {
    if (fd < 0) return -1;
    fds[count] = pollfd{fd, events, 0};
    return static_cast<int>(count++);
  };
  const int out_i = add(out_fd_, POLLIN), err_i = add(err_fd_, POLLIN), in_i = add(in_fd_, POLLOUT);
  const int pid_i = watch_exit ? add(pid_fd_, POLLIN) : -1;
  // Once interrupted_ is set, the eventfd is left out, because it is never read and would stay
  // readable, waking every poll.
  const int wake_i = interrupted_ ? -1 : add(interrupt_fd_, POLLIN);

  int timeout = -1;
  if (has_deadline_)
    timeout = static_cast<int>(std::max<long long>(0, ceil<milliseconds>(deadline_ - steady_clock::now()).count()));
  // Without a pidfd, an exit can only be noticed by checking, so the wait is capped at 10 ms.
  if (watch_exit && pid_fd_ < 0) timeout = timeout < 0 ? kExitCheckMs : std::min(timeout, kExitCheckMs);
  if (until) {
    const int bound = static_cast<int>(std::max<long long>(0, ceil<milliseconds>(*until - steady_clock::now()).count()));
    timeout = timeout < 0 ? bound : std::min(timeout, bound);
  }
  if (count == 0 && timeout < 0) return Wake::Io;  // nothing left to wait for

  int ready = ::poll(fds, count, timeout);
  if (ready < 0) {
    // A signal that interrupts poll counts as an I/O wake, and the callers simply loop.
    if (errno == EINTR) return Wake::Io;
    throw std::system_error(errno, std::generic_category(), "poll");
  }
  if (in_i >= 0 && fds[in_i].revents != 0) {
    std::size_t size = std::min(stdin_data_.size() - stdin_written_, kChunk);
    ssize_t n = write_without_sigpipe(in_fd_, stdin_data_.data() + stdin_written_, size);
    if (n > 0) stdin_written_ += static_cast<std::size_t>(n);
    // A hard write error, such as the child closing its stdin, or a completed write closes the
    // pipe. Swapping with an empty string frees the buffer's memory.
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || stdin_written_ == stdin_data_.size()) {
      close_fd(in_fd_);
      std::string().swap(stdin_data_);
    }
  }
  if (wake_i >= 0 && fds[wake_i].revents != 0) interrupted_ = true;
  if (out_i >= 0 && fds[out_i].revents != 0 && !read_into(out_fd_, out_.input(), out_room_)) close_fd(out_fd_);
  if (err_i >= 0 && fds[err_i].revents != 0) {
    std::lock_guard lock(err_mutex_);
    if (!read_into(err_fd_, err_buffer_, err_room_)) close_fd(err_fd_);
    if (stderr_tail_ > 0) keep_tail(err_buffer_, stderr_tail_);
  }
  // Without a pidfd, waitid is tried after every round; with one, only when the pidfd signalled.
  if (watch_exit && (pid_i < 0 || fds[pid_i].revents != 0) && child_exited()) return Wake::Exited;
  if (has_deadline_ && steady_clock::now() >= deadline_) return Wake::Deadline;
  return Wake::Io;
}

bool Process::child_exited() {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;  // already reaped elsewhere, as when SIGCHLD is ignored
  // WNOWAIT leaves the child as a zombie so that reap() can still collect its status; si_pid stays
  // zero while it runs.
  return info.si_pid != 0;
}

void Process::on_deadline() {
  // timed_out_ ends every read loop and is copied into the result by reap().
  timed_out_ = true;
  kill();
}

// Returns complete lines; once stdout has closed, it returns whatever out_.finish() yields. After
// a timeout or an interrupt it returns nullopt, even if partial output is buffered.
std::optional<std::string> Process::read_line() {
  if (pid_ < 0) return std::nullopt;
  for (;;) {
    if (auto line = out_.next_line()) return line;
    if (timed_out_ || interrupted_) return std::nullopt;
    if (out_fd_ < 0) return out_.finish();
    if (pump(false) == Wake::Deadline) on_deadline();
  }
}

std::string Process::read_all() {
  // Stderr is drained by the same pump rounds, so a child that fills stderr cannot block stdout
  // here.
  while (out_fd_ >= 0 && !timed_out_ && !interrupted_)
    if (pump(false) == Wake::Deadline) on_deadline();
  return out_.take_rest();
}

std::string Process::drain_stderr() {
  while (err_fd_ >= 0 && !timed_out_ && !interrupted_)
    if (pump(false) == Wake::Deadline) on_deadline();
  std::lock_guard lock(err_mutex_);
  return std::exchange(err_buffer_, std::string());
}

std::string Process::drain_stderr(std::chrono::steady_clock::time_point until) {
  // Gives up at `until` even if stderr stays open, passing that time to pump as a wait bound; the
  // process deadline still applies.
  while (err_fd_ >= 0 && !timed_out_ && !interrupted_ && std::chrono::steady_clock::now() < until)
    if (pump(false, until) == Wake::Deadline) on_deadline();
  std::lock_guard lock(err_mutex_);
  return std::exchange(err_buffer_, std::string());
}

// Writes all of `data` to the kept-open stdin. Partial writes continue, and EAGAIN waits for
// POLLOUT in slices of at most one second until `deadline`. It returns false if stdin is closed,
// the deadline passes or a write fails, and input_mutex_ keeps close_stdin from closing the
// descriptor mid-write.
bool Process::write_stdin(std::string_view data, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  std::lock_guard lock(input_mutex_);
  std::size_t done = 0;
  while (done < data.size()) {
    if (input_fd_ < 0) return false;
    ssize_t n = write_without_sigpipe(input_fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{input_fd_, POLLOUT, 0};
    if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
    if ((fd.revents & (POLLERR | POLLNVAL)) != 0) return false;
  }
  return true;
}

void Process::close_stdin() {
  std::lock_guard lock(input_mutex_);
  close_fd(input_fd_);
}

std::string Process::stderr_tail() const {
  std::lock_guard lock(err_mutex_);
  // The buffer is copied under err_mutex_, so another thread may read it while pump appends.
  return err_buffer_;
}

// Callable from another thread: the eventfd write makes the owner's poll return and set
// interrupted_, which ends the read loops. wake_mutex_ keeps close_pipes from closing the eventfd
// during the write. It does nothing unless stdin was kept open.
void Process::interrupt_reads() {
  std::lock_guard lock(wake_mutex_);
  if (interrupt_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(interrupt_fd_, &one, sizeof one);
}

// With a positive grace, SIGTERM is sent, the child is watched for up to that long, and SIGKILL
// follows unless it was reaped meanwhile; otherwise SIGKILL goes out at once. The lock is released
// while watching, so reap can run.
void Process::kill(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(reap_mutex_);
    if (pid_ < 0 || reaped_) return;
    ::kill(kill_target_, grace.count() > 0 ? SIGTERM : SIGKILL);
    if (grace.count() <= 0) return;
  }
  // Not child_exited(): that is the owner's; waitid with WNOWAIT here only observes.
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0 || info.si_pid != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(reap_mutex_);
  if (!reaped_) ::kill(kill_target_, SIGKILL);
}

void Process::reap() {
  std::lock_guard lock(reap_mutex_);
  if (pid_ < 0 || reaped_) return;
  int status = 0;
  pid_t rc;
  do {
    // A blocking waitpid, retried on EINTR.
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  reaped_ = true;
  result_.timed_out = timed_out_;
  if (rc != pid_) return;  // reaped elsewhere: the status is unknown
  if (WIFEXITED(status)) {
    result_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A death by signal reports exit code -1 together with the signal number.
    result_.exit_code = -1;
    result_.signal = WTERMSIG(status);
  }
}

ProcessResult Process::wait() {
  // Without a started child, the stored result comes back with started false, and with the spawn
  // error or a default message.
  if (pid_ < 0) {
    ProcessResult result = result_;
    result.started = false;
    if (result.error.empty()) result.error = "process not started";
    return result;
  }
  // Stdout and stderr keep being drained while waiting, so a child writing a lot never blocks on a
  // full pipe.
  while (!reaped_ && !timed_out_ && !child_exited()) {
    if (pump(true) == Wake::Deadline) on_deadline();
    out_.clear();  // unread output is discarded, not kept while the child runs on
  }
  reap();
  close_pipes();
  return result_;
}

void Process::close_pipes() {
  close_stdin();
  {
    std::lock_guard lock(wake_mutex_);
    close_fd(interrupt_fd_);
  }
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pid_fd_);
}

// Stdout is read to its end before stderr is collected; pump fills the stderr buffer during that
// first loop too. A failed start returns wait()'s result, which carries the spawn error.
ProcessResult run_process(const ProcessOptions& options) {
  Process process;
  if (!process.start(options)) return process.wait();
  std::string out = process.read_all();
  std::string err = process.drain_stderr();
  ProcessResult result = process.wait();
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

}  // namespace corvantis::core
