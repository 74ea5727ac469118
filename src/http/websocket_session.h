// One WebSocket connection after the upgrade request: completes the handshake, reads messages and
// hands them in order to the route's handler on the worker pool (pausing reads while too many wait),
// writes the frames the application queues on its WebSocketConnectionImpl, and runs the closing
// handshake. on_close runs exactly once for a connection whose on_open was queued.
//
// Every member runs on the connection's I/O thread, except shutdown() (any thread) and abandon() (after
// the I/O threads have ended).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "corvantis/http/request.h"
#include "corvantis/http/router.h"
#include "serial_tasks.h"
#include "server_context.h"
#include "websocket_connection.h"

namespace corvantis::http {

class WebSocketSession final : public LiveConnection, public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context, const Route& route,
                   Request request, boost::beast::http::request<boost::beast::http::string_body> upgrade);
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;
  ~WebSocketSession() override;

  void start();
  void shutdown() override;
  void abandon() override;

 private:
  using error_code = boost::system::error_code;

  void configure();
  void on_accept(error_code ec);
  void read();
  void on_read(error_code ec, std::size_t bytes);
  void message_handled();
  void resume_reading();
  void pump();
  void on_write(error_code ec);
  void on_close_done(error_code ec);
  void drop();
  void end();

  std::shared_ptr<ServerContext> context_;
  const Route& route_;
  Request request_;
  boost::beast::http::request<boost::beast::http::string_body> upgrade_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<WebSocketConnectionImpl> connection_;
  SerialTasks handlers_;
  std::atomic<std::size_t> unhandled_{0};  // messages queued for the handler, not yet handled
  std::string frame_;                       // the frame being written
  bool opened_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool reading_paused_ = false;
  bool ended_ = false;
};

}  // namespace corvantis::http
