#include "websocket_connection.h"

#include <atomic>

namespace corvantis::http {

namespace {

std::uint64_t next_connection_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

}  // namespace

WebSocketConnectionImpl::WebSocketConnectionImpl(std::size_t max_queued_frames, std::size_t max_queued_bytes,
                                                 Signals signals)
    : id_(next_connection_id()),
      max_queued_frames_(max_queued_frames),
      max_queued_bytes_(max_queued_bytes),
      signals_(std::move(signals)) {}

bool WebSocketConnectionImpl::send_text(std::string text) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  bool over_bytes = !queue_.empty() && queued_bytes_ + text.size() > max_queued_bytes_;
  if (queue_.size() >= max_queued_frames_ || over_bytes) {
    // The client stopped reading: give up on it rather than queue without bound or block the sender.
    open_ = false;
    clear_queue_locked();
    if (!ended_) signals_.abort();
    return false;
  }
  queued_bytes_ += text.size();
  queue_.push_back(std::move(text));
  wake_locked();
  return true;
}

void WebSocketConnectionImpl::close(std::uint16_t code, std::string reason) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  open_ = false;
  close_ = CloseRequest{code, std::move(reason)};
  wake_locked();
}

bool WebSocketConnectionImpl::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::optional<std::string> WebSocketConnectionImpl::next_frame() {
  std::lock_guard lock(mutex_);
  wake_pending_ = false;
  if (queue_.empty()) return std::nullopt;
  std::string frame = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= frame.size();
  return frame;
}

std::optional<WebSocketConnectionImpl::CloseRequest> WebSocketConnectionImpl::pending_close() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) return std::nullopt;
  auto request = std::move(close_);
  close_.reset();
  return request;
}

void WebSocketConnectionImpl::close_for_shutdown() {
  std::lock_guard lock(mutex_);
  clear_queue_locked();
  if (!open_ && !close_) return;  // already closing or aborted
  open_ = false;
  close_ = CloseRequest{1001, "Server shutting down"};
}

void WebSocketConnectionImpl::mark_ended() {
  std::lock_guard lock(mutex_);
  open_ = false;
  ended_ = true;
  clear_queue_locked();
  close_.reset();
}

void WebSocketConnectionImpl::clear_queue_locked() {
  queue_.clear();
  queued_bytes_ = 0;
}

void WebSocketConnectionImpl::wake_locked() {
  if (ended_ || wake_pending_) return;
  wake_pending_ = true;
  signals_.wake();
}

}  // namespace corvantis::http
