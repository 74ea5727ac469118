// Starts the real backend binary for end-to-end tests: a temporary HOME, a free port, standard output
// and standard error captured to files, and a clean stop with SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "fakes/test_support.h"

namespace corvantis::testing {

using EnvMap = std::map<std::string, std::string>;

class BackendProcess {
 public:
  // `env` is added to (and overrides) a minimal environment: PATH, HOME=<temp home>,
  // CORVANTIS_BACKEND_HOST=127.0.0.1, CORVANTIS_BACKEND_PORT=<free port>. A value of "<unset>"
  // removes a variable.
  explicit BackendProcess(EnvMap env = {});
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  // Starts the binary; with `wait_ready`, waits until GET / answers (false on time-out or early exit).
  bool start(bool wait_ready = true, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGTERM and wait; returns the exit status (or 128 + signal).
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGKILL at once (a crash or power loss as the process sees it) and wait; returns 128 + 9.
  int kill();
  // Waits for the process to end by itself; nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  std::string url(const std::string& path) const;
  int port() const { return port_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until standard output contains `text`.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir home_;
  TempDir logs_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace corvantis::testing
