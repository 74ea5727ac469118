// Writing answers: a text head with the body, or a file streamed from disk; then the next request or
// the end of the connection.
#include <array>
#include <filesystem>
#include <string>

#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "http_session.h"
#include "request_policy.h"
#include "response_head.h"

namespace corvantis::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// How long a closing connection keeps reading what the client still sends, so that closing with
// unread data does not reset the connection before the client has read the answer.
constexpr std::chrono::milliseconds kLinger{2000};

// Adds the CORS headers the handler did not set itself (a preflight answer already has them).
void merge_headers(Headers& headers, const Headers& extra) {
  for (const auto& [name, value] : extra.entries())
    if (!headers.has(name)) headers.add(name, value);
}

}  // namespace

void HttpSession::answer(Response response) {
  if (closed_) return;
  if (response.status < 100 || response.status > 599) {
    response = error_response(500, "Invalid response status " + std::to_string(response.status));
  }
  merge_headers(response.headers, cors_);
  if (response.file) {
    write_file(response);
    return;
  }
  write_text(response, response.body.size());
}

void HttpSession::write_text(Response& response, std::uint64_t content_length) {
  bool no_body = status_has_no_body(response.status);
  out_head_.clear();
  ResponseHead head;
  head.status = response.status;
  head.version = version_;
  head.headers = &response.headers;
  if (!no_body) head.content_length = content_length;
  head.keep_alive = keep_alive_;
  format_response_head(head, out_head_);
  out_body_ = std::move(response.body);
  if (head_only_ || no_body) out_body_.clear();
  deadline_.arm(context_->options().idle_timeout, shared_from_this());
  std::array<net::const_buffer, 2> buffers{net::buffer(out_head_), net::buffer(out_body_)};
  net::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, std::size_t) { self->on_written(ec); });
}

void HttpSession::write_file(Response& response) {
  std::error_code fs_error;
  bhttp::file_body::value_type file;
  beast::error_code ec;
  if (response.opened_file && *response.opened_file) {
    beast::file opened;
    opened.native_handle(response.opened_file->release());
    file.reset(std::move(opened), ec);
  } else if (!response.opened_file && std::filesystem::is_regular_file(*response.file, fs_error)) {
    file.open(response.file->c_str(), beast::file_mode::scan, ec);
  }
  if (fs_error || ec || !file.is_open()) {
    answer(error_response(404, "File not found"));
    return;
  }
  if (head_only_) {
    response.body.clear();
    write_text(response, file.size());
    return;
  }
  out_file_.emplace();
  out_file_->version(version_);
  out_file_->result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers.entries())
    if (!is_framing_header(name)) out_file_->insert(without_line_breaks(name), without_line_breaks(value));
  out_file_->body() = std::move(file);
  out_file_->prepare_payload();
  out_file_->keep_alive(keep_alive_);
  deadline_.arm(context_->options().idle_timeout, shared_from_this());
  bhttp::async_write(socket_, *out_file_, [self = shared_from_this()](error_code ec, std::size_t) { self->on_written(ec); });
}

void HttpSession::on_written(error_code ec) {
  out_file_.reset();
  if (ec) {
    close();
    return;
  }
  if (!keep_alive_) {
    close_gracefully();
    return;
  }
  read_next();
}

// Sends FIN, then reads and discards for a short while before closing.
void HttpSession::close_gracefully() {
  if (closed_) return;
  if (watching_peer_) {
    close();
    return;
  }
  error_code ignored;
  socket_.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  deadline_.arm(std::min(kLinger, context_->options().header_timeout), shared_from_this());
  drain();
}

void HttpSession::drain() {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec)
      self->close();
    else
      self->drain();
  });
}

void HttpSession::close() {
  if (closed_) return;
  closed_ = true;
  deadline_.cancel();
  if (sse_) sse_->mark_closed();
  error_code ignored;
  socket_.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace corvantis::http
