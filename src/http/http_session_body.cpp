// Reading request bodies: whole into Request::body, or piece by piece into a multipart parser so a
// large upload is never held in memory.
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http_session.h"
#include "request_policy.h"

namespace corvantis::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Each read fills piece_, so at most 16 KiB of a multipart body sits in it at a time.
constexpr std::size_t kPieceBytes = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

void HttpSession::read_body(std::size_t limit) {
  body_limit_ = limit;
  deadline_.arm(context_->options().body_timeout, shared_from_this());
  // The next step is chosen once, then run either directly or after the 100 Continue line is
  // written.
  void (HttpSession::*next)() = route_->options.multipart ? &HttpSession::read_multipart : &HttpSession::read_whole_body;
  auto expect = request_.headers.get("Expect");
  // HTTP/1.0 clients get no interim answer; the Expect value is compared case-insensitively.
  if (version_ >= 11 && expect && iequals(*expect, "100-continue")) {
    send_continue_then(next);
    return;
  }
  (this->*next)();
}

// A client that asked for "100 Continue" holds its body back until it sees it.
void HttpSession::send_continue_then(void (HttpSession::*next)()) {
  // kContinue views a string literal, so its bytes outlive the asynchronous write.
  net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                   [self = shared_from_this(), next](error_code ec, std::size_t) {
                     if (ec) {
                       self->close();
                       return;
                     }
                     (self.get()->*next)();
                   });
}

void HttpSession::read_whole_body() {
  // Exceeding the route's limit yields body_limit, which fail_read answers with 413.
  parser_->body_limit(body_limit_);
  bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
}

void HttpSession::on_body(error_code ec) {
  if (ec) {
    fail_read(ec);
    return;
  }
  request_.body = std::move(parser_->get().body());
  run_handler();
}

void HttpSession::read_multipart() {
  try {
    // A missing Content-Type reaches MultipartParser as an empty string. Anything thrown during
    // setup is answered through answer_for_exception, and the connection then closes because the
    // body stays unread.
    multipart_.emplace(request_.headers.get("Content-Type").value_or(""), *route_->options.multipart);
    if (auto length = parser_->content_length()) multipart_->expect_body(*length);
  } catch (...) {
    keep_alive_ = false;
    answer(answer_for_exception(std::current_exception(), request_.method + " " + request_.path));
    return;
  }
  // Moving the head parser into a buffer_body parser carries over the parsed head, so the body can
  // be read in pieces.
  piece_parser_.emplace(std::move(*parser_));
  piece_parser_->body_limit(body_limit_);
  piece_.resize(kPieceBytes);
  read_piece();
}

void HttpSession::read_piece() {
  auto& body = piece_parser_->get().body();
  body.data = piece_.data();
  body.size = piece_.size();
  // more set to true lets Beast refill the buffer; after each read, body.size holds the space left
  // unused.
  body.more = true;
  bhttp::async_read(socket_, buffer_, *piece_parser_,
                    [self = shared_from_this()](error_code ec, std::size_t) { self->on_piece(ec); });
}

void HttpSession::on_piece(error_code ec) {
  // need_buffer only means piece_ is full, so the piece is processed and reading continues.
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) {
    piece_parser_.reset();
    multipart_.reset();
    fail_read(ec);
    return;
  }
  // For example, 16384 bytes offered and 4000 left unused means 12384 bytes received.
  std::size_t received = piece_.size() - piece_parser_->get().body().size;
  try {
    multipart_->feed(std::string_view(piece_.data(), received));
    if (piece_parser_->is_done()) {
      request_.form = std::make_shared<const MultipartForm>(multipart_->finish());
      multipart_.reset();
      piece_parser_.reset();
      piece_ = {};
      run_handler();
      return;
    }
  } catch (...) {
    multipart_.reset();
    piece_parser_.reset();
    piece_ = {};
    // The connection closes after this answer because the rest of the body is never read.
    keep_alive_ = false;
    answer(answer_for_exception(std::current_exception(), request_.method + " " + request_.path));
    return;
  }
  read_piece();
}

}  // namespace corvantis::http
