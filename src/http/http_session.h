// One HTTP/1.1 connection: reads requests one after another (keep-alive), screens each (Host, CORS
// preflight, route, body limit), reads its body, runs its handler on the worker pool (or inline) and
// writes the answer. A streaming route keeps the connection for an SSE response; a WebSocket route
// hands the socket to a WebSocketSession.
//
// Every member runs on the connection's I/O thread, except shutdown() (any thread) and abandon() (after
// the I/O threads have ended).
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "corvantis/http/multipart.h"
#include "corvantis/http/request.h"
#include "corvantis/http/response.h"
#include "deadline.h"
#include "server_context.h"
#include "sse_channel.h"

namespace corvantis::http {

class HttpSession final : public LiveConnection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context);
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  ~HttpSession() override;

  void start();
  void shutdown() override;
  void abandon() override;

 private:
  using error_code = boost::system::error_code;
  using HeadParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using PieceParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // Request head (http_session.cpp).
  void read_next();
  void on_first_bytes(error_code ec, std::size_t bytes);
  void parse_head();
  void on_head(error_code ec);
  void handle_head();
  void build_request();
  void upgrade_to_websocket();
  void run_handler();
  void fail_read(error_code ec);

  // Request body (http_session_body.cpp).
  void read_body(std::size_t limit);
  void send_continue_then(void (HttpSession::*next)());
  void read_whole_body();
  void on_body(error_code ec);
  void read_multipart();
  void read_piece();
  void on_piece(error_code ec);

  // Answers (http_session_write.cpp).
  void answer(Response response);
  void write_text(Response& response, std::uint64_t content_length);
  void write_file(Response& response);
  void on_written(error_code ec);
  void close_gracefully();
  void drain();
  void close();

  // Server-Sent Events (http_session_sse.cpp).
  void start_sse();
  void on_sse_handler_done(bool failed, std::optional<Response> error_answer);
  void pump_sse();
  void on_sse_written(error_code ec);
  void watch_peer();
  void on_peer(error_code ec, std::size_t bytes);

  std::shared_ptr<ServerContext> context_;
  boost::asio::ip::tcp::socket socket_;
  Deadline deadline_;
  boost::beast::flat_buffer buffer_;
  std::string remote_address_;
  bool first_request_ = true;
  bool closed_ = false;

  // The exchange in progress.
  std::optional<HeadParser> parser_;
  Request request_;
  const Route* route_ = nullptr;
  Headers cors_;
  unsigned version_ = 11;
  bool head_only_ = false;
  bool keep_alive_ = false;
  std::size_t body_limit_ = 0;

  // Multipart bodies, read piece by piece.
  std::optional<PieceParser> piece_parser_;
  std::optional<MultipartParser> multipart_;
  std::vector<char> piece_;

  // Output.
  std::string out_head_;
  std::string out_body_;
  std::optional<boost::beast::http::response<boost::beast::http::file_body>> out_file_;

  // A streaming answer.
  std::shared_ptr<SseChannel> sse_;
  std::string sse_out_;
  bool sse_writing_ = false;
  bool sse_handler_done_ = false;
  bool sse_failed_ = false;
  bool watching_peer_ = false;
  bool resume_after_watch_ = false;
};

}  // namespace corvantis::http
