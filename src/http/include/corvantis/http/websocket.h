// A WebSocket connection as application code sees it. Frames of one connection are delivered to the
// handler one at a time and in order, on the worker pool (or, when the handler has a fast path that
// takes them, on the network thread). Outbound frames go through the connection's own bounded write
// queue, so any thread may send without touching the socket.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvantis/http/request.h"

namespace corvantis::http {

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Queues a text frame. Returns false when the connection is closed, or when the queue already holds
  // more than its bound (a client that stopped reading): that counts as a failed send and the
  // connection is closed, so a stuck client can neither grow the server's memory nor block the sender.
  virtual bool send_text(std::string text) = 0;
  // Appends `incoming` to `queued`, a frame sent with the same key that still waits in the queue, and
  // returns true; or returns false to queue `incoming` as a frame of its own.
  using FrameMerge = bool (*)(std::string& queued, const std::string& incoming);
  // send_text() for a stream of frames that may be joined while the writer is busy: one large frame
  // then costs one socket write instead of many small ones. `merge_key` must not be empty.
  virtual bool send_text(std::string text, std::string_view merge_key, FrameMerge merge) = 0;
  enum class Room { Available, Full, Closed };
  // Flow control for a producer that can pause: waits at most `max_wait` while more than half the
  // queue's byte bound waits to be written. Full: still waiting, call again. Closed: the connection is
  // gone, or the client took nothing for the server's stall limit (the connection is then dropped, as
  // on overflow).
  virtual Room wait_for_room(std::chrono::milliseconds max_wait) = 0;
  // Starts the closing handshake with `code`; later sends fail.
  virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  virtual bool is_open() const = 0;
  // Unique for the life of the process.
  virtual std::uint64_t id() const = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocketConnection>;

struct WebSocketHandler {
  // After the handshake, before the first message.
  std::function<void(const WebSocketPtr&, const Request& upgrade)> on_open;
  // One text (or binary, with `binary` true) message.
  std::function<void(const WebSocketPtr&, std::string message, bool binary)> on_message;
  // Optional fast path, run on the network thread for a text message when no earlier message still
  // waits for on_message; it must not block. nullopt: not taken, the message goes to on_message as
  // usual. A function: the message was taken; a non-empty function finishes it on the worker pool, in
  // the message's place in the order.
  using InlineOutcome = std::optional<std::function<void()>>;
  std::function<InlineOutcome(const WebSocketPtr&, const std::string& message)> on_message_inline;
  // Exactly once, after the connection ended for any reason (no more messages follow).
  std::function<void(const WebSocketPtr&)> on_close;
};

}  // namespace corvantis::http
