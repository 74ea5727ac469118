// The output side of a terminal session: the reader thread, the replay buffer and the hand-over to
// a running synchronous execution and to the output callback.
#include <chrono>

#include "corvantis/core/log.h"
#include "corvantis/terminal/pty_session.h"

namespace corvantis::terminal {
namespace {

// Reads take whatever the terminal has at once, up to this much, so a burst of output becomes a few
// large chunks while a single echoed keystroke still comes back alone and at once.
constexpr std::size_t kReadBlock = 64 * 1024;

}  // namespace

std::string session_ended_line(std::string_view session_id) {
  return "\r\n[Session " + std::string(session_id) + " ended]\r\n";
}

void PTYSession::reader_loop() {
  try {
    while (!stop_.load() && process_) {
      std::string bytes;
      try {
        bytes = process_->read(kReadBlock);
      } catch (const std::exception& e) {
        if (!stop_.load()) core::log_error("Error reading from PTY " + session_id_ + ": " + e.what());
        break;
      }
      std::string text = decoder_.decode(bytes);
      if (!text.empty()) deliver(std::move(text));
      // A receiver that is behind slows the reader down, as a real terminal slows its program down.
      while (pace_ && !stop_.load() && pace_()) {
      }
    }
    if (std::string rest = decoder_.finish(); !rest.empty()) deliver(std::move(rest));
  } catch (const std::exception& e) {
    core::log_error("PTY read thread error for " + session_id_ + ": " + e.what());
  } catch (...) {
    core::log_error("PTY read thread error for " + session_id_ + ": unknown error");
  }
  finish_output();
}

void PTYSession::deliver(std::string text) {
  {
    std::lock_guard replay_lock(replay_mutex_);
    {
      std::lock_guard capture_lock(capture_mutex_);
      if (is_sync_execution_) {
        last_output_time_ = std::chrono::steady_clock::now();
        if (sync_output_buffer_.append(text) && !command_completed_) {
          command_execution_state_ = "completed";
          command_completed_ = true;
          completion_.notify_all();
        }
      }
    }
    if (output_callback_) output_callback_(text);
    replay_.append(std::move(text));
  }
  std::lock_guard lock(progress_mutex_);
  if (!produced_output_) {
    produced_output_ = true;
    progress_.notify_all();
  }
}

void PTYSession::finish_output() {
  active_ = false;  // before the closing line, so whoever sees the line sees the session inactive
  try {
    std::lock_guard replay_lock(replay_mutex_);
    if (output_callback_) output_callback_(session_ended_line(session_id_));
  } catch (const std::exception& e) {
    core::log_error("PTY read thread error for " + session_id_ + ": " + e.what());
  }
  std::lock_guard lock(progress_mutex_);
  reader_done_ = true;
  progress_.notify_all();
}

std::string PTYSession::get_replay_snapshot() const {
  std::lock_guard lock(replay_mutex_);
  return replay_.snapshot();
}

void PTYSession::with_replay_snapshot(const std::function<void(const std::string&)>& with_snapshot) const {
  std::lock_guard lock(replay_mutex_);
  with_snapshot(replay_.snapshot());
}

bool PTYSession::wait_until_ready(std::chrono::milliseconds limit) {
  std::unique_lock lock(progress_mutex_);
  return progress_.wait_for(lock, limit, [this] { return produced_output_ || reader_done_; }) && produced_output_;
}

}  // namespace corvantis::terminal
