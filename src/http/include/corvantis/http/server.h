// The HTTP/1.1 + WebSocket server. Network I/O runs on a small io_context thread group; handlers run
// on the worker pool (see RouteOptions::run_inline for the one exception), so a handler may block.
//
// For every request, in order: Host check (400 {"detail": "Invalid host header"}), CORS preflight,
// route lookup (404 {"detail": "Not Found"} / 405 {"detail": "Method Not Allowed"}), body limits
// (413), the handler, and CORS headers on the answer. HttpError answers {"detail": ...} with its
// status; any other exception answers 500 with its text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "corvantis/core/worker_pool.h"
#include "corvantis/http/router.h"

namespace corvantis::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8005;                    // 0 picks a free port (see Server::port())
  std::size_t io_threads = 2;
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  std::chrono::milliseconds header_timeout{30000};     // to receive a whole request head
  std::chrono::milliseconds idle_timeout{120000};      // keep-alive connection with no request
  std::chrono::milliseconds body_timeout{300000};      // to receive a whole body
  std::size_t max_connections = 1024;
  std::size_t sse_buffer_bytes = 1 << 20;       // unsent SSE bytes before send() blocks
  std::size_t ws_queue_frames = 4096;           // queued outbound WebSocket frames before overflow
  std::size_t ws_queue_bytes = 8 << 20;         // queued outbound WebSocket bytes before overflow
  std::chrono::milliseconds ws_stall_limit{10000};  // a paced producer drops a client that reads nothing this long
  std::size_t ws_max_message_bytes = 4 << 20;
  std::vector<std::string> extra_allowed_hosts;
};

class Server {
 public:
  Server(std::shared_ptr<const Router> router, ServerOptions options, core::WorkerPool& pool);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Opens and binds the listening socket (no connection is accepted yet). Throws std::system_error
  // when the address cannot be bound.
  void bind();
  // The bound port (useful after binding port 0).
  std::uint16_t port() const;

  // Accepts and serves until stop(). Blocks the calling thread, which becomes one of the I/O threads.
  // Open SSE streams are closed and WebSocket connections are closed with 1001 when it returns.
  void run();
  // Thread-safe and idempotent; run() returns soon after.
  void stop();

  // The executor of the network threads, for code that must schedule work there.
  boost::asio::any_io_executor executor();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::http
