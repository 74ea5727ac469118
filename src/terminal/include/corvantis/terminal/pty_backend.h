// The pseudo-terminal a terminal session's shell runs in, behind one bytes-only interface so that the
// session and the synchronous executor carry no per-platform code. `spawn` builds the variant of the
// platform; this build has the POSIX one (posix_openpt and fork), and a Windows pseudo-console
// variant would implement the same interface.
//
// Thread-safety: one thread may block in read() while any other threads call the other members.
// Writes from several threads are serialised (each write() lands whole, never interleaved).
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::terminal {

// read() reached the end of the child's output: the child ended and everything it wrote has been
// read, or cancel_read() was called.
class PtyClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PtySession {
 public:
  virtual ~PtySession() = default;

  // Blocks until output is available, then returns what is available at once, up to `size` bytes
  // (never waits to fill the block). Throws PtyClosed at the end of the output.
  virtual std::string read(std::size_t size = 1024) = 0;
  // Sends bytes to the child's terminal input. Returns the count written, which is short only when
  // the child stopped taking input for longer than a few seconds. Throws std::system_error when the
  // terminal is gone.
  virtual std::size_t write(std::string_view data) = 0;
  // Sends what the terminal takes at once, without waiting. Returns the count written, or nullopt when
  // another write is in progress. Throws std::system_error when the terminal is gone.
  virtual std::optional<std::size_t> try_write(std::string_view data) = 0;
  // Whether the child process is still running.
  virtual bool isalive() = 0;
  // Asks the child to end (hang-up); with `force`, kills the child and every process left in its
  // session. Returns true when the child has ended.
  virtual bool terminate(bool force = false) = 0;
  // Sends `sig` to the child. No-op once the child has ended.
  virtual void kill(int sig = SIGTERM) = 0;
  // Sets the window size, rows first. Throws std::invalid_argument outside 1..65535.
  virtual void setwinsize(int rows, int cols) = 0;

  // Waits at most `limit` for the child to end; true when it has ended.
  virtual bool wait_exit(std::chrono::milliseconds limit) = 0;
  // Makes a blocked (and every later) read() throw PtyClosed at once.
  virtual void cancel_read() = 0;
};

struct WindowSize {
  int rows = 24;
  int cols = 80;
};

using ChildEnvironment = std::map<std::string, std::string>;

// Starts `argv` (program first; looked up on the PATH of the child's environment when it has no
// "/") in its own session and process group, attached to a new pseudo-terminal of `dimensions`.
// `cwd` absent: the server's current directory. `env` absent: the server's environment; present:
// exactly that environment. Throws std::system_error naming the program or the directory when the
// child cannot be started.
std::unique_ptr<PtySession> spawn(const std::vector<std::string>& argv, const std::optional<std::string>& cwd = std::nullopt,
                                  const std::optional<ChildEnvironment>& env = std::nullopt, WindowSize dimensions = {});

}  // namespace corvantis::terminal
