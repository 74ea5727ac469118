// Running one command synchronously in a live session. On the terminal path the command is typed
// into the shell the user watches, wrapped so that the shell prints a random sentinel with the exit
// code and directory when it is done; the reader thread captures the output and signals when that
// marker arrives. PowerShell and cmd sessions run the command in a separate shell process instead.
#include <algorithm>
#include <thread>

#include "corvantis/core/process.h"
#include "corvantis/terminal/pty_session.h"
#include "corvantis/terminal/shell.h"
#include "corvantis/terminal/sync_command.h"

namespace corvantis::terminal {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 10ms;
constexpr auto kInterruptPause = 50ms;
// A new shell that has printed nothing yet may not handle Ctrl+C yet; wait this long at most.
constexpr auto kReadyLimit = 3s;
// Longer timeouts are taken as this (about eleven days), so deadlines stay within the clock's range.
constexpr long long kLongestTimeout = 1'000'000;

std::int64_t millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string timeout_message(long long timeout) { return "Command timed out after " + std::to_string(timeout) + " seconds"; }

}  // namespace

CommandExecutionResponse PTYSession::execute_command_sync(const std::string& command, long long timeout,
                                                          std::stop_token stop) {
  if (runs_commands_separately(shell_kind(shell_))) return execute_separately(command, timeout);
  return execute_in_terminal(command, timeout, stop);
}

CommandExecutionResponse PTYSession::execute_in_terminal(const std::string& command, long long timeout,
                                                         const std::stop_token& stop) {
  std::lock_guard execution(sync_execution_lock_);
  if (!active_.load() || !process_alive())
    return execution_error(command, session_id_, cwd(), "Session not active or process not alive");
  {
    std::lock_guard lock(capture_mutex_);
    if (command_execution_state_ != "idle")
      return execution_error(command, session_id_, cwd(), "Session is busy executing another command");
  }
  wait_until_ready(kReadyLimit);
  if (stop.stop_requested()) return execution_error(command, session_id_, cwd(), "Command cancelled");
  CommandExecutionResponse result;
  try {
    const std::string sentinel = make_sentinel();
    begin_capture(command, sentinel);
    const Clock::time_point started = *command_start_time_;
    send_interrupt();  // abandons a half-typed line or a stuck program
    std::this_thread::sleep_for(kInterruptPause);
    if (process_alive()) write("\r");
    std::this_thread::sleep_for(kInterruptPause);
    write(build_sync_wrapper(normalize_command(command), sentinel));

    WaitOutcome outcome = wait_for_completion(timeout, stop);
    const std::int64_t elapsed = millis_since(started);
    std::string captured;
    {
      std::lock_guard lock(capture_mutex_);
      captured = sync_output_buffer_.text();
    }
    if (outcome == WaitOutcome::Completed) {
      CleanedCapture cleaned = clean_capture(captured, sentinel);
      if (cleaned.cwd) set_cwd(*cleaned.cwd);
      result = make_execution_record(command, session_id_, cwd(), "completed", std::move(cleaned.output),
                                     cleaned.exit_code, elapsed);
    } else if (outcome == WaitOutcome::Ended) {
      result = make_execution_record(command, session_id_, cwd(), "error", std::move(captured), -1, elapsed,
                                     "Session ended while the command was running");
    } else {
      send_interrupt();  // so the next execution lands in the shell, not in the stuck program
      result = make_execution_record(command, session_id_, cwd(), "timeout", std::move(captured), -1, elapsed,
                                     outcome == WaitOutcome::Cancelled ? "Command cancelled" : timeout_message(timeout));
    }
  } catch (const std::exception& e) {
    result = execution_error(command, session_id_, cwd(), e.what());
  }
  end_capture();
  return result;
}

void PTYSession::begin_capture(const std::string& command, const std::string& sentinel) {
  std::lock_guard lock(capture_mutex_);
  command_execution_state_ = "executing";
  current_command_ = command;
  command_start_time_ = Clock::now();
  sync_output_buffer_.reset(sentinel);
  command_completed_ = false;
  last_output_time_.reset();
  is_sync_execution_ = true;
}

void PTYSession::end_capture() {
  std::lock_guard lock(capture_mutex_);
  is_sync_execution_ = false;
  command_execution_state_ = "idle";
  current_command_.reset();
  command_start_time_.reset();
  command_completed_ = false;
  sync_output_buffer_.reset("");
  last_output_time_.reset();
}

// Until the marker arrives, the deadline passes, the output has been silent for the idle limit (the
// larger of 5 seconds and half the timeout), the session's output ends, or `stop` is requested.
PTYSession::WaitOutcome PTYSession::wait_for_completion(long long timeout, const std::stop_token& stop) {
  const auto idle_limit = std::chrono::duration<double>(std::max(5.0, static_cast<double>(std::min(timeout, kLongestTimeout)) / 2.0));
  std::unique_lock lock(capture_mutex_);
  const auto deadline = *command_start_time_ + std::chrono::seconds(std::clamp(timeout, 0LL, kLongestTimeout));
  for (;;) {
    if (completion_.wait_for(lock, kPollInterval, [this] { return command_completed_; })) return WaitOutcome::Completed;
    if (stop.stop_requested()) return WaitOutcome::Cancelled;
    const auto now = Clock::now();
    if (now >= deadline) return WaitOutcome::Deadline;
    if (last_output_time_ && now - *last_output_time_ >= idle_limit) return WaitOutcome::Idle;
    lock.unlock();
    bool ended;
    {
      std::lock_guard progress(progress_mutex_);
      ended = reader_done_;
    }
    lock.lock();
    if (ended && !command_completed_) return WaitOutcome::Ended;
  }
}

CommandExecutionResponse PTYSession::execute_separately(const std::string& command, long long timeout) {
  std::lock_guard execution(sync_execution_lock_);
  {
    std::lock_guard lock(capture_mutex_);
    if (command_execution_state_ != "idle")
      return execution_error(command, session_id_, cwd(), "Session is busy executing another command");
    command_execution_state_ = "executing";
    current_command_ = command;
  }
  core::ProcessOptions options;
  if (shell_kind(shell_) == "cmd")
    options.argv = {shell_, "/C", cmd_script(command)};
  else
    options.argv = {shell_, "-NoLogo", "-NonInteractive", "-Command", powershell_script(command)};
  options.cwd = cwd();
  // A limit of zero means none to run_process; the smallest real limit stands in for it.
  options.timeout = std::max<std::chrono::milliseconds>(1ms, std::chrono::seconds(std::clamp(timeout, 0LL, kLongestTimeout)));
  const Clock::time_point started = Clock::now();
  core::ProcessResult run = core::run_process(options);
  const std::int64_t elapsed = millis_since(started);

  CommandExecutionResponse result;
  if (!run.started) {
    result = make_execution_record(command, session_id_, cwd(), "error", "", -1, elapsed, run.error);
  } else if (run.timed_out) {
    result = make_execution_record(command, session_id_, cwd(), "timeout", "", -1, elapsed, timeout_message(timeout));
  } else {
    SeparateOutput output = separate_process_output(run.out, run.err);
    if (output.cwd) set_cwd(*output.cwd);
    result = make_execution_record(command, session_id_, cwd(), "completed", std::move(output.output), run.exit_code, elapsed);
  }
  std::lock_guard lock(capture_mutex_);
  command_execution_state_ = "idle";
  current_command_.reset();
  return result;
}

}  // namespace corvantis::terminal
