#include "files_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "corvantis/core/env.h"

namespace corvantis::orchestrator {
namespace {

// Only async-signal-safe calls from here on: the backend has other threads.
[[noreturn]] void launch_fail(int report_fd, int error) {
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void launch_program(const char* program, char* const* argv, char* const* envp, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dflt {};
  dflt.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &dflt, nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) launch_fail(report_fd, errno);
  for (int fd = 0; fd <= 2; ++fd)
    if (::dup2(null_fd, fd) < 0) launch_fail(report_fd, errno);
  if (null_fd > 2) ::close(null_fd);
#ifdef SYS_close_range
  // Whatever the backend holds open (sockets, databases) stays out of the program.
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
  ::execve(program, argv, envp);
  launch_fail(report_fd, errno);
}

}  // namespace

void launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Everything the children need is built before fork(): they may not allocate.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = core::Env::snapshot_entries();
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string path = program.string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t child = ::fork();
    if (child < 0) launch_fail(report[1], errno);
    if (child == 0) launch_program(path.c_str(), argv.data(), envp.data(), report[1]);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The write end closes when the program is executed (close-on-exec) or has failed and said why.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) throw std::system_error(error, std::generic_category(), path);
}

}  // namespace corvantis::orchestrator
