// A WebSocket connection as application code sees it. Frames of one connection are delivered to the
// handler one at a time and in order, on the worker pool. Outbound frames go through the connection's
// own bounded write queue, so any thread may send without touching the socket.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corvantis/http/request.h"

namespace corvantis::http {

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Queues a text frame. Returns false when the connection is closed, or when the queue already holds
  // more than its bound (a client that stopped reading): that counts as a failed send and the
  // connection is closed, so a stuck client can neither grow the server's memory nor block the sender.
  virtual bool send_text(std::string text) = 0;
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
  // Exactly once, after the connection ended for any reason (no more messages follow).
  std::function<void(const WebSocketPtr&)> on_close;
};

}  // namespace corvantis::http
