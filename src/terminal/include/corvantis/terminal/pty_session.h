// One interactive shell in a pseudo-terminal: the shell process, a reader thread that pumps its
// output (to the replay buffer, to a running synchronous execution, and to the output callback),
// keystrokes, Ctrl+C, window size, the tracked working directory, synchronous command execution and
// orderly termination.
//
// Thread-safety: every public member may be called from any thread once start() has returned. The
// output callback runs on the reader thread, one chunk at a time, while the replay lock is held: it
// must hand work off quickly and must not call back into this session's replay operations.
// Executions are serialised by the session's execution lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "corvantis/core/json.h"
#include "corvantis/terminal/command_capture.h"
#include "corvantis/terminal/execution_result.h"
#include "corvantis/terminal/pty_backend.h"
#include "corvantis/terminal/replay_buffer.h"
#include "corvantis/terminal/terminal_text.h"

namespace corvantis::terminal {

struct ExecutionStatus {
  std::string session_id;
  std::string execution_state;  // "idle", "executing" or "completed"
  std::optional<std::string> current_command;
  bool is_sync_execution = false;
  bool active = false;
  std::string cwd;

  core::Json to_json() const;
};

// "\r\n[Session {session_id} ended]\r\n": the last chunk a session delivers to its output callback.
std::string session_ended_line(std::string_view session_id);

class PTYSession {
 public:
  using OutputCallback = std::function<void(const std::string& chunk)>;
  // Called by the reader after each chunk, outside every lock of the session: returns true while the
  // output's receiver wants the reader to pause (it waits a little itself before answering).
  using PaceCallback = std::function<bool()>;
  using TokenLookup = std::function<std::string()>;

  // Absent or empty `shell`: the default shell; absent or empty `cwd`: the home directory. Starts
  // nothing. `token_lookup` replaces the GitHub CLI lookup (tests).
  PTYSession(std::string session_id, std::optional<std::string> shell = std::nullopt,
             std::optional<std::string> cwd = std::nullopt, std::string title = "Terminal",
             TokenLookup token_lookup = nullptr);
  PTYSession(const PTYSession&) = delete;
  PTYSession& operator=(const PTYSession&) = delete;
  // Terminates the session if it is still running.
  ~PTYSession();

  // Spawns the shell (40 rows, 120 columns) and the reader thread. False, with the session inactive,
  // when the shell could not be started. Call once.
  bool start(OutputCallback output_callback, PaceCallback pace = nullptr);

  // Writes keystrokes (UTF-8) to the shell and follows "cd <dir>" in the tracked directory. Does
  // nothing once the shell has ended; a failing write makes the session inactive.
  void write(std::string_view data);
  // Like write(), but only what the terminal takes at once, without waiting: the count written, or
  // nullopt when the shell has ended or another write is in progress (then nothing was written).
  std::optional<std::size_t> try_write(std::string_view data);
  // Ctrl+C, when the shell is alive; errors are ignored.
  void send_interrupt();
  // Columns first. Errors are logged.
  void resize(int cols, int rows);
  // Ends the shell (hang-up, then kill, then whatever is left in its session) and waits for the
  // reader, which delivers the "[Session ... ended]" line first. Idempotent.
  void terminate();

  std::string get_replay_snapshot() const;
  // Runs `with_snapshot` with the replay snapshot while no output is delivered: output read before
  // it is in the snapshot, output read after it reaches the callback only once `with_snapshot` has
  // returned. `with_snapshot` must not call back into this session's replay operations.
  void with_replay_snapshot(const std::function<void(const std::string& snapshot)>& with_snapshot) const;

  // Runs `command` to completion and returns its cleaned output, exit code and directory (see
  // sync_execution.cpp). Blocks for up to `timeout` seconds; never throws. A request on `stop` ends a
  // terminal execution at once as a time-out does (Ctrl+C, a "timeout" record with the error "Command
  // cancelled"); one made before the command was typed runs nothing.
  CommandExecutionResponse execute_command_sync(const std::string& command, long long timeout = 30,
                                                std::stop_token stop = {});
  ExecutionStatus get_execution_status() const;

  // Waits until the shell has printed something (so it is up and handles Ctrl+C), at most `limit`.
  bool wait_until_ready(std::chrono::milliseconds limit);

  const std::string& session_id() const { return session_id_; }
  const std::string& title() const { return title_; }
  const std::string& shell() const { return shell_; }
  const std::string& created_at() const { return created_at_; }
  std::string cwd() const;
  bool active() const { return active_.load(); }
  // True when the shell was started and has ended since.
  bool process_ended();

 private:
  enum class WaitOutcome { Completed, Deadline, Idle, Ended, Cancelled };

  void reader_loop();
  void deliver(std::string text);
  void finish_output();
  void update_cwd_from_command(std::string_view command);
  void set_cwd(std::string cwd);
  bool process_alive();

  CommandExecutionResponse execute_in_terminal(const std::string& command, long long timeout, const std::stop_token& stop);
  CommandExecutionResponse execute_separately(const std::string& command, long long timeout);
  void begin_capture(const std::string& command, const std::string& sentinel);
  void end_capture();
  WaitOutcome wait_for_completion(long long timeout, const std::stop_token& stop);

  const std::string session_id_;
  const std::string title_;
  const std::string shell_;
  const std::string created_at_;
  const TokenLookup token_lookup_;

  mutable std::mutex cwd_mutex_;
  std::string cwd_;
  std::atomic<bool> active_{true};
  std::atomic<bool> stop_{false};
  std::unique_ptr<PtySession> process_;  // set by start(), kept until destruction
  OutputCallback output_callback_;
  PaceCallback pace_;
  std::thread reader_;
  std::once_flag terminated_;

  // Reader state. The replay lock also orders delivery against with_replay_snapshot().
  mutable std::mutex replay_mutex_;
  ReplayBuffer replay_;
  Utf8StreamDecoder decoder_;

  std::mutex progress_mutex_;
  std::condition_variable progress_;
  bool produced_output_ = false;  // the shell printed something
  bool reader_done_ = false;      // the reader loop has ended

  // Synchronous execution.
  std::mutex sync_execution_lock_;
  mutable std::mutex capture_mutex_;
  std::condition_variable completion_;
  std::string command_execution_state_ = "idle";
  std::optional<std::string> current_command_;
  std::optional<std::chrono::steady_clock::time_point> command_start_time_;
  bool is_sync_execution_ = false;
  bool command_completed_ = false;  // the completion event
  std::optional<std::chrono::steady_clock::time_point> last_output_time_;
  CommandCapture sync_output_buffer_;
};

}  // namespace corvantis::terminal
