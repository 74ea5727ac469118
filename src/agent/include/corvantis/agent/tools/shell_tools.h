// The shell tools: `run_shell` runs a command to completion (in the chat thread's terminal when one is
// bound, else as a child process through /bin/sh) and returns a tail of its output plus the path of a
// log file holding all of it, or starts a background job; `tail_job` and `stop_job` manage jobs,
// `read_log` reads the logs, `interrupt_shell` sends Ctrl+C to the thread's terminal.
//
// Every command first passes the project's pre_shell hooks, then the user's approval; an edited
// command passes the hooks again. A foreground command is bounded in time as a whole (reading and
// waiting share one deadline), in memory (only its tail is kept), and ends at once with the turn's
// stop. Log files live in <project>/.corvantis/logs (or ~/.corvantis/logs without a project), owner
// only; a log directory that leads out of the project through a symbolic link is refused. A tail
// length (tail_lines, lines, tail) of 0 or below gives an empty tail; a negative timeout_s is refused.
//
// The tools are safe for concurrent calls; background jobs live in one process-wide registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvantis/agent/tool.h"
#include "corvantis/agent/tools/hook_runner.h"
#include "corvantis/agent/tools/shell_gate.h"

namespace corvantis::terminal {
class PTYManager;
}

namespace corvantis::agent {

inline constexpr double kShellDefaultTimeout = 120.0;
inline constexpr long long kShellDefaultTailLines = 200;
inline constexpr long long kJobDefaultTailLines = 80;
inline constexpr long long kReadLogDefaultTail = 200;
// How many lines of a terminal run are re-sent as log events once it has ended.
inline constexpr std::size_t kTerminalLogEventLines = 500;
// What any kept window of output lines holds at most (the newest lines win); total_lines still
// counts every line. A tail never holds more than this, whatever length is asked for.
inline constexpr std::size_t kShellWindowLines = 10000;
inline constexpr std::size_t kShellWindowBytes = std::size_t{4} << 20;
// A longer output line is split into pieces of at most this many bytes, each counted as a line.
inline constexpr std::size_t kShellLineLimit = std::size_t{64} << 10;

struct ShellToolsOptions {
  std::optional<std::string> project_root;
  std::shared_ptr<const HookRunner> hooks;  // null: a HookRunner for project_root
  terminal::PTYManager* pty = nullptr;      // null: no terminal runs; interrupt_shell says so
  // The terminal session bound to a chat thread (nullopt thread id outside a graph run); null: none.
  std::function<std::optional<std::string>(const std::optional<std::string>& thread_id)> bound_session;
  ShellApprovalGate approve;  // null: no approval step
};

// {run_shell, tail_job, stop_job, read_log, interrupt_shell}, in that order.
ToolSet make_shell_tools(const ShellToolsOptions& options);

class ShellLogFile;

// What tail_job reports about a job.
struct ShellJobStatus {
  bool alive = false;             // its output has not ended or its process has not been reaped
  std::optional<int> exit_code;   // once ended: the exit status, or the negative signal number
  std::string tail;               // the last lines asked for, joined by line feeds
  std::uint64_t total_lines = 0;  // every line it printed
  std::string log_path;
};

// The background jobs of the whole process, by 12-hex-digit id. Each job runs /bin/sh -c <command> in
// its own process group; one reader thread per job (blocked in the kernel while the job is quiet)
// keeps a bounded window of its lines and appends every line to its log until the output ends, then
// reaps the process and closes the pipe and the log, so an ended job holds no descriptor, no zombie
// and no thread. Records stay until the process exits. Jobs outlive the turn that started them;
// terminate_all() ends them at shutdown.
//
// Thread-safe; the registry lock and each job's lock are held only for lookups and changes.
class ShellJobs {
 public:
  ShellJobs();
  ShellJobs(const ShellJobs&) = delete;
  ShellJobs& operator=(const ShellJobs&) = delete;
  // Ends every job (terminate_all).
  ~ShellJobs();

  // Starts `command` in `cwd` (environment: the backend's plus CI=1 and NO_COLOR=1), its output going
  // to `log`. Returns the new job's id. Throws std::runtime_error with the reason when the shell
  // cannot start.
  std::string start(const std::string& command, const std::filesystem::path& cwd, ShellLogFile&& log);
  // nullopt for an unknown id. `lines` of 0 or below gives an empty tail.
  std::optional<ShellJobStatus> status(const std::string& job_id, long long lines) const;
  // SIGTERM to the job's process group (SIGKILL to it after a short grace when the shell outlives it),
  // and the job's output is no longer recorded or logged. Returns nullopt for an unknown id, else the
  // exit code known before the signal (none while it ran).
  std::optional<std::optional<int>> stop(const std::string& job_id);
  // Kills every running job's process group and waits (a few seconds at most) for their readers.
  void terminate_all();
  // Jobs whose reader has not finished yet.
  std::size_t running() const;

 private:
  struct Job;
  struct Readers;
  static void read_output(const std::shared_ptr<Job>& job, const std::shared_ptr<Readers>& readers);
  std::shared_ptr<Job> find(const std::string& job_id) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::shared_ptr<Readers> readers_;
};

// The process-wide registry (never destroyed, so a reader thread can never outlive it).
ShellJobs& shell_jobs();

}  // namespace corvantis::agent
