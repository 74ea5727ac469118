// The application's handle on one WebSocket connection: a bounded queue of outbound text frames and
// the close request, shared with the WebSocketSession that writes them. It holds the session only
// weakly, so an application may keep it after the connection (or the server) is gone: every send then
// fails.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "corvantis/http/websocket.h"

namespace corvantis::http {

class WebSocketConnectionImpl final : public WebSocketConnection {
 public:
  struct CloseRequest {
    std::uint16_t code = 1000;
    std::string reason;
  };
  // Called with the lock held, and only while the connection is open: `wake` asks the session to
  // write soon; `abort` asks it to drop the connection at once.
  struct Signals {
    std::function<void()> wake;
    std::function<void()> abort;
  };

  // The queue overflows past `max_queued_frames` frames or `max_queued_bytes` bytes; a single frame
  // larger than the byte bound is still accepted into an empty queue.
  // A producer waiting in wait_for_room() gives up on a client that took nothing for `stall_limit`.
  WebSocketConnectionImpl(std::size_t max_queued_frames, std::size_t max_queued_bytes,
                          std::chrono::milliseconds stall_limit, Signals signals);
  WebSocketConnectionImpl(const WebSocketConnectionImpl&) = delete;
  WebSocketConnectionImpl& operator=(const WebSocketConnectionImpl&) = delete;

  bool send_text(std::string text) override;
  bool send_text(std::string text, std::string_view merge_key, FrameMerge merge) override;
  Room wait_for_room(std::chrono::milliseconds max_wait) override;
  void close(std::uint16_t code, std::string reason) override;
  bool is_open() const override;
  std::uint64_t id() const override { return id_; }

  // Session side. The next frame to write, or nullopt when none waits.
  std::optional<std::string> next_frame();
  // The close request, once every queued frame has been taken.
  std::optional<CloseRequest> pending_close();
  // The server is stopping: queued frames are dropped and the connection closes with 1001.
  void close_for_shutdown();
  // The connection is over: later sends fail and nothing reaches the session any more.
  void mark_ended();

 private:
  struct Frame {
    std::string text;
    std::string merge_key;  // empty: never merged
    FrameMerge merge = nullptr;
  };
  using Clock = std::chrono::steady_clock;

  bool enqueue(std::string text, std::string_view merge_key, FrameMerge merge);
  void overflow_locked();
  void wake_locked();
  void clear_queue_locked();

  const std::uint64_t id_;
  const std::size_t max_queued_frames_;
  const std::size_t max_queued_bytes_;
  const std::chrono::milliseconds stall_limit_;
  Signals signals_;
  mutable std::mutex mutex_;
  std::condition_variable room_;  // bytes taken, or the connection closed
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;
  Clock::time_point progress_at_;  // when the writer last took a frame, or the queue last filled from empty
  std::optional<CloseRequest> close_;
  bool open_ = true;    // sends accepted
  bool ended_ = false;  // the session is gone
  bool wake_pending_ = false;
};

}  // namespace corvantis::http
