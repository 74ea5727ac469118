/*
 * Runs the backend binary as a child process of the test. The constructor builds the child's
 * environment and picks its port. start forks, points standard input at /dev/null and standard
 * output and standard error at files in a temporary log directory, executes the binary, and can
 * poll GET / until it answers. The decoded exit status is cached in status_ the first time the
 * child is reaped, so wait_exit, stop, kill and the destructor never wait on the same process
 * twice.
 */
#include "fakes/backend_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifndef CORVANTIS_BACKEND_BIN
// execve does not search PATH, so this bare default resolves against the child's working
// directory, the temporary HOME that start changes into.
#define CORVANTIS_BACKEND_BIN "corvantis-backend"
#endif

namespace corvantis::testing {

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal reports 128 plus the signal number, the way shells do: SIGKILL (9)
  // gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

BackendProcess::BackendProcess(EnvMap env) : port_(free_port()) {
  const char* path = ::getenv("PATH");
  // The child gets the test's PATH, or this fixed list when the test process has none.
  env_["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
  env_["HOME"] = home_.path().string();
  env_["CORVANTIS_BACKEND_HOST"] = "127.0.0.1";
  env_["CORVANTIS_BACKEND_PORT"] = std::to_string(port_);
  env_["LANG"] = "C.UTF-8";
  // The caller's variables are applied after the defaults, so they override them; the value
  // "<unset>" removes a variable, for instance a default HOME.
  for (auto& [k, v] : env) {
    if (v == "<unset>")
      env_.erase(k);
    else
      env_[k] = v;
  }
  // The port is read back from the environment, so a caller who sets CORVANTIS_BACKEND_PORT
  // decides what url() points at. A value that is not a number leaves the free port chosen
  // earlier.
  if (auto it = env_.find("CORVANTIS_BACKEND_PORT"); it != env_.end()) {
    try {
      port_ = std::stoi(it->second);
    } catch (...) {
    }
  }
}

BackendProcess::~BackendProcess() {
  // The child is killed only if it was started and not yet reaped, which keeps a finished process
  // from being signalled again.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool BackendProcess::start(bool wait_ready, std::chrono::milliseconds timeout) {
  std::vector<std::string> entries;
  // envp points into the strings in entries, so entries must stay alive until execve; the child
  // gets its own copy of both when it forks.
  for (auto& [k, v] : env_) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = (logs_.path() / "stdout").string();
  const std::string err = (logs_.path() / "stderr").string();

  pid_ = ::fork();
  if (pid_ == 0) {
    int in_fd = ::open("/dev/null", O_RDONLY);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::chdir(home_.path().c_str());
    // argv[0] is the binary path itself; the backend is started with no arguments.
    char* argv[] = {const_cast<char*>(CORVANTIS_BACKEND_BIN), nullptr};
    ::execve(CORVANTIS_BACKEND_BIN, argv, envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) return false;
  if (!wait_ready) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero-timeout check notices a child that has already exited, for instance after a failed
    // exec, so start returns false at once instead of probing until the deadline.
    if (wait_exit(std::chrono::milliseconds(0))) return false;
    ClientRequest probe{.method = "GET", .url = url("/"), .timeout = std::chrono::milliseconds(1000)};
    if (http_request(probe).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> BackendProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    // With a zero timeout the loop polls waitpid once and returns without sleeping.
    if (timeout.count() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

int BackendProcess::stop(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  // A child that ignores SIGTERM past the timeout is killed with SIGKILL and reaped, so stop
  // always returns a status.
  if (auto status = wait_exit(timeout)) return *status;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = decode_status(status);
  return *status_;
}

int BackendProcess::kill() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = decode_status(status);
  return *status_;
}

std::string BackendProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string BackendProcess::stdout_text() const { return read_all(logs_.path() / "stdout"); }
std::string BackendProcess::stderr_text() const { return read_all(logs_.path() / "stderr"); }

bool BackendProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdout_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace corvantis::testing
