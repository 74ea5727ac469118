// Streaming answers: the handler writes records into an SseChannel from the worker pool; this side
// writes them out as they come and keeps a read pending so a client that leaves is noticed at once.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "corvantis/core/log.h"
#include "http_session.h"
#include "request_policy.h"

namespace corvantis::http {

namespace net = boost::asio;

namespace {

constexpr std::size_t kWatchBytes = 1024;

}  // namespace

void HttpSession::start_sse() {
  if (head_only_) {
    Response response;
    response.headers.set("Content-Type", "text/event-stream");
    response.headers.set("Cache-Control", "no-cache");
    answer(std::move(response));
    return;
  }
  deadline_.disarm();
  if (version_ < 11) keep_alive_ = false;
  sse_handler_done_ = false;
  sse_failed_ = false;
  std::weak_ptr<HttpSession> weak = shared_from_this();
  sse_ = std::make_shared<SseChannel>(cors_, version_, context_->options().sse_buffer_bytes, [weak] {
    if (auto self = weak.lock()) {
      auto executor = self->socket_.get_executor();
      net::post(executor, [self = std::move(self)] { self->pump_sse(); });
    }
  });
  watch_peer();
  bool accepted = context_->submit([self = shared_from_this(), route = route_, channel = sse_, request = std::move(request_)] {
    std::optional<Response> error_answer;
    bool failed = false;
    try {
      route->sse_handler(request, *channel);
      channel->finish();
    } catch (...) {
      failed = true;
      channel->fail();
      Response response = answer_for_exception(std::current_exception(), request.method + " " + request.path);
      // Once records went out it is too late for an error answer: the stream is cut short instead,
      // so the client sees it was incomplete.
      if (!channel->started()) error_answer = std::move(response);
    }
    net::post(self->socket_.get_executor(), [self, failed, error_answer = std::move(error_answer)]() mutable {
      self->on_sse_handler_done(failed, std::move(error_answer));
    });
  });
  if (!accepted) {
    sse_->fail();
    on_sse_handler_done(true, error_response(503, "Server is shutting down"));
  }
}

void HttpSession::on_sse_handler_done(bool failed, std::optional<Response> error_answer) {
  sse_handler_done_ = true;
  if (!sse_) return;
  if (error_answer) {
    sse_.reset();
    answer(std::move(*error_answer));
    return;
  }
  sse_failed_ = failed;
  pump_sse();
}

void HttpSession::pump_sse() {
  if (closed_ || !sse_ || sse_writing_) return;
  if (!sse_->take(sse_out_)) {
    if (sse_handler_done_ && sse_->ended()) {
      sse_.reset();
      sse_out_ = std::string();
      if (sse_failed_)
        close();
      else if (!keep_alive_)
        close_gracefully();
      else
        read_next();
    }
    return;
  }
  sse_writing_ = true;
  net::async_write(socket_, net::buffer(sse_out_),
                   [self = shared_from_this()](error_code ec, std::size_t) { self->on_sse_written(ec); });
}

void HttpSession::on_sse_written(error_code ec) {
  sse_writing_ = false;
  if (ec) {
    close();
    return;
  }
  if (sse_) sse_->wrote();
  pump_sse();
}

// While a stream is open the client should send nothing; a read that completes tells us it left.
// Bytes it does send (a pipelined request) are kept for after the stream.
void HttpSession::watch_peer() {
  watching_peer_ = true;
  socket_.async_read_some(buffer_.prepare(kWatchBytes),
                          [self = shared_from_this()](error_code ec, std::size_t bytes) { self->on_peer(ec, bytes); });
}

void HttpSession::on_peer(error_code ec, std::size_t bytes) {
  watching_peer_ = false;
  if (!ec) buffer_.commit(bytes);
  if (resume_after_watch_ && !closed_ && (!ec || ec == net::error::operation_aborted)) {
    resume_after_watch_ = false;
    read_next();
    return;
  }
  if (ec) {
    close();
    return;
  }
  if (buffer_.size() < context_->options().max_header_bytes) watch_peer();
}

}  // namespace corvantis::http
