/*
 * Implements the application's side of one WebSocket connection: senders append text frames to a
 * mutex-guarded deque, optionally merging into the last queued frame, and ring the session through
 * Signals::wake. The session's writer drains frames with next_frame() and only then takes the
 * close request from pending_close(). The byte and frame bounds, plus a stall clock restarted
 * whenever the writer makes progress, turn a client that stops reading into an abort instead of
 * unbounded memory or a blocked producer. wake_pending_ folds many sends into one wake until
 * next_frame() clears it.
 */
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
                                                 std::chrono::milliseconds stall_limit, Signals signals)
    : id_(next_connection_id()),
      max_queued_frames_(max_queued_frames),
      max_queued_bytes_(max_queued_bytes),
      stall_limit_(stall_limit),
      signals_(std::move(signals)) {}

bool WebSocketConnectionImpl::send_text(std::string text) { return enqueue(std::move(text), {}, nullptr); }

bool WebSocketConnectionImpl::send_text(std::string text, std::string_view merge_key, FrameMerge merge) {
  return enqueue(std::move(text), merge_key, merge);
}

bool WebSocketConnectionImpl::enqueue(std::string text, std::string_view merge_key, FrameMerge merge) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  // Checked against the incoming size before any merge, and skipped on an empty queue so one
  // oversized frame still goes in. Example: bound 1000 with 900 queued rejects a 200-byte frame
  // and aborts the connection.
  if (queued_bytes_ + text.size() > max_queued_bytes_ && !queue_.empty()) {
    // The client stopped reading: give up on it rather than queue without bound or block the sender.
    overflow_locked();
    return false;
  }
  const std::size_t size = text.size();
  if (merge && !merge_key.empty() && !queue_.empty()) {
    Frame& last = queue_.back();
    if (last.merge == merge && last.merge_key == merge_key) {
      std::size_t before = last.text.size();
      if (merge(last.text, text)) {
        // Adds only the growth of the merged frame, since its old size is already counted; no wake
        // is needed because that frame is still queued.
        queued_bytes_ += last.text.size() - before;
        return true;
      }
    }
  }
  if (queue_.size() >= max_queued_frames_) {
    overflow_locked();
    return false;
  }
  // The stall clock starts when the queue fills from empty, so idle time with nothing to send
  // never counts as a stall.
  if (queue_.empty()) progress_at_ = Clock::now();
  queued_bytes_ += size;
  // The key is kept only together with a merge function, so frames sent without one never match a
  // later merge.
  queue_.push_back(Frame{std::move(text), merge ? std::string(merge_key) : std::string(), merge});
  wake_locked();
  return true;
}

WebSocketConnection::Room WebSocketConnectionImpl::wait_for_room(std::chrono::milliseconds max_wait) {
  std::unique_lock lock(mutex_);
  // Producers resume at half the byte bound rather than at the first freed byte. Example: a
  // 1000-byte bound lets them in at 500 queued bytes or fewer.
  const std::size_t low_water = max_queued_bytes_ / 2;
  const auto until = Clock::now() + max_wait;
  for (;;) {
    if (!open_) return Room::Closed;
    if (queued_bytes_ <= low_water) return Room::Available;
    const auto now = Clock::now();
    // Checked before the caller's deadline, so a writer that took nothing for stall_limit_ aborts
    // the connection even when max_wait has also run out.
    if (now >= progress_at_ + stall_limit_) {
      overflow_locked();
      return Room::Closed;
    }
    if (now >= until) return Room::Full;
    // Sleeps until the earlier deadline; next_frame() may move progress_at_ meanwhile, so the loop
    // rechecks every condition.
    room_.wait_until(lock, std::min(until, progress_at_ + stall_limit_));
  }
}

void WebSocketConnectionImpl::close(std::uint16_t code, std::string reason) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  open_ = false;
  // The request waits behind the queued frames; pending_close() hands it out only once they are
  // all taken.
  close_ = CloseRequest{code, std::move(reason)};
  room_.notify_all();
  wake_locked();
}

bool WebSocketConnectionImpl::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::optional<std::string> WebSocketConnectionImpl::next_frame() {
  std::lock_guard lock(mutex_);
  // Cleared first, so the next send after this point wakes the session again.
  wake_pending_ = false;
  if (queue_.empty()) return std::nullopt;
  std::string frame = std::move(queue_.front().text);
  queue_.pop_front();
  queued_bytes_ -= frame.size();
  progress_at_ = Clock::now();
  room_.notify_all();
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
  // A close already taken by the writer or an abort is kept as it is; a close() still waiting is
  // replaced by 1001, since its frames are gone.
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

void WebSocketConnectionImpl::overflow_locked() {
  open_ = false;
  clear_queue_locked();
  // Once the session has ended there is nothing left to abort.
  if (!ended_) signals_.abort();
}

void WebSocketConnectionImpl::clear_queue_locked() {
  queue_.clear();
  queued_bytes_ = 0;
  room_.notify_all();
}

void WebSocketConnectionImpl::wake_locked() {
  if (ended_ || wake_pending_) return;
  wake_pending_ = true;
  signals_.wake();
}

}  // namespace corvantis::http
