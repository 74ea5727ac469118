/*
 * Drives one connection's request cycle up to the handler. read_next arms a deadline and reads a
 * first chunk, parse_head feeds the buffered bytes to a fresh parser, and handle_head builds the
 * Request and acts on the decision from decide: answer at once, upgrade to WebSocket, read a body,
 * or run the handler. Each asynchronous step captures shared_from_this, so the session lives while
 * an operation is pending. A read or parse error goes through fail_read, which either answers with
 * a status or just closes.
 */
#include "http_session.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "corvantis/http/cors.h"
#include "request_policy.h"
#include "websocket_session.h"

namespace corvantis::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Size of the first read; a head longer than this is finished by async_read_header in parse_head.
constexpr std::size_t kFirstReadBytes = 1024;

// "/a/b?x=1" -> "/a/b"; an absolute-form target loses its scheme and authority.
std::string_view path_of(std::string_view target) {
  if (!target.starts_with('/')) {
    std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target.substr(0, target.find_first_of("?#"));
}

// Empty when there is no '?'; "/a?x=1#f" gives "x=1".
std::string_view query_of(std::string_view target) {
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view query = target.substr(mark + 1);
  return query.substr(0, query.find('#'));
}

}  // namespace

HttpSession::HttpSession(net::ip::tcp::socket socket, std::shared_ptr<ServerContext> context)
    : context_(std::move(context)), socket_(std::move(socket)), deadline_(socket_) {
  // The error_code overload keeps a peer that already disconnected from throwing here; the address
  // is then left empty.
  error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (!ec) remote_address_ = endpoint.address().to_string();
}

// No shared_ptr to the session remains at this point, so the context drops it by raw pointer.
HttpSession::~HttpSession() { context_->remove_connection(this); }

void HttpSession::start() {
  // shared_from_this needs an owning shared_ptr, so registration cannot happen in the constructor;
  // start must be called on a session already held by one.
  context_->add_connection(shared_from_this());
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->read_next(); });
}

void HttpSession::shutdown() {
  // Posted so that close runs on the connection's executor whichever thread calls shutdown.
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void HttpSession::abandon() {
  closed_ = true;
  if (sse_) sse_->mark_closed();
}

void HttpSession::read_next() {
  if (closed_) return;
  if (watching_peer_) {
    // The read that watched for a disconnect is still pending; it resumes here once cancelled.
    resume_after_watch_ = true;
    error_code ignored;
    // Cancelling makes on_peer run with operation_aborted; it sees resume_after_watch_ and calls
    // read_next again, so two reads never overlap on the socket.
    socket_.cancel(ignored);
    return;
  }
  const ServerOptions& options = context_->options();
  // Each exchange gets fresh CORS headers and a fresh parser, since a Beast parser handles only
  // one message.
  cors_ = Headers();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  // No body limit yet: the route's limit is known only after decide, and read_whole_body or
  // read_multipart sets it.
  parser_->body_limit(boost::none);
  // Bytes left over from a pipelined request, or kept by the SSE watcher, are parsed first with no
  // new read and no deadline.
  if (buffer_.size() > 0) {
    parse_head();
    return;
  }
  // The first request must send its head within header_timeout; later ones may sit idle up to
  // idle_timeout before starting.
  deadline_.arm(first_request_ ? options.header_timeout : options.idle_timeout, shared_from_this());
  socket_.async_read_some(buffer_.prepare(kFirstReadBytes),
                          [self = shared_from_this()](error_code ec, std::size_t bytes) { self->on_first_bytes(ec, bytes); });
}

void HttpSession::on_first_bytes(error_code ec, std::size_t bytes) {
  if (ec) {
    close();
    return;
  }
  buffer_.commit(bytes);
  parse_head();
}

// Parses a head that arrived whole without another read; only a partial head needs async_read_header.
void HttpSession::parse_head() {
  error_code ec;
  // put reports how many bytes it used; only those are consumed, so the start of a body or of the
  // next request stays in buffer_.
  std::size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  if (ec == bhttp::error::need_more) {
    // A first request keeps the header_timeout armed in read_next; a later one switches from
    // idle_timeout to header_timeout once its head has begun.
    if (!first_request_) deadline_.arm(context_->options().header_timeout, shared_from_this());
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
    return;
  }
  on_head(ec);
}

void HttpSession::on_head(error_code ec) {
  if (ec) {
    fail_read(ec);
    return;
  }
  first_request_ = false;
  handle_head();
}

// A malformed request is answered and the connection closed; a vanished client or an expired
// deadline just closes it.
void HttpSession::fail_read(error_code ec) {
  // Only a Beast HTTP parse error, other than end_of_stream or partial_message, on an open
  // connection whose deadline has not fired gets an answer; socket errors and cancellation just
  // close.
  if (closed_ || deadline_.expired() || ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    close();
    return;
  }
  // keep_alive_ false makes on_written close the connection after the error answer, and clearing
  // head_only_ lets its body be sent even for a HEAD request.
  keep_alive_ = false;
  head_only_ = false;
  if (ec == bhttp::error::header_limit) {
    answer(error_response(431, "Request header fields too large"));
  } else if (ec == bhttp::error::body_limit) {
    answer(error_response(413, "Request body too large"));
  } else {
    answer(error_response(400, "Malformed request"));
  }
}

void HttpSession::build_request() {
  const auto& head = parser_->get();
  request_.method = head.method_string();
  request_.target = head.target();
  std::string_view raw_path = path_of(request_.target);
  auto decoded = percent_decode(raw_path, false);
  // A path that fails to percent-decode is kept raw rather than rejected.
  request_.path = decoded ? std::move(*decoded) : std::string(raw_path);
  request_.query = QueryParams(query_of(request_.target));
  request_.headers = Headers();
  // add, not set, so repeated fields each stay as a separate entry.
  for (const auto& field : head) request_.headers.add(field.name_string(), field.value());
  // request_ is reused across keep-alive exchanges, so every field is reset here.
  request_.body.clear();
  request_.path_params.clear();
  request_.remote_address = remote_address_;
  request_.form.reset();
}

void HttpSession::handle_head() {
  const auto& head = parser_->get();
  version_ = head.version();
  keep_alive_ = head.keep_alive();
  head_only_ = head.method() == bhttp::verb::head;
  build_request();
  add_cors_headers(request_.headers, cors_);

  // The parser is already done after the head when no body follows, for example with no
  // Content-Length or with Content-Length 0 and no chunked encoding.
  bool has_body = !parser_->is_done();
  auto declared = parser_->content_length();
  std::optional<std::uint64_t> content_length;
  if (declared) content_length = *declared;
  // decide gets the raw path, not the decoded one, and a length that is empty for a chunked body.
  Decision decision = decide(context_->router(), context_->options(), request_, path_of(request_.target),
                             content_length, beast::websocket::is_upgrade(head));
  if (decision.answer) {
    if (has_body) keep_alive_ = false;  // the body stays unread
    answer(std::move(*decision.answer));
    return;
  }
  route_ = decision.route;
  if (route_->kind == RouteKind::WebSocket) {
    upgrade_to_websocket();
    return;
  }
  if (has_body) {
    read_body(decision.body_limit);
    return;
  }
  run_handler();
}

void HttpSession::upgrade_to_websocket() {
  // closed_ keeps later calls on this session, such as close, from acting on the socket that has
  // been moved away.
  deadline_.cancel();
  closed_ = true;
  auto session = std::make_shared<WebSocketSession>(std::move(socket_), context_, *route_, std::move(request_),
                                                    parser_->release());
  session->start();
}

void HttpSession::run_handler() {
  if (route_->kind == RouteKind::Sse) {
    start_sse();
    return;
  }
  if (route_->options.run_inline) {
    answer(call_handler(*route_, request_));
    return;
  }
  // Disarmed so a slow handler on the worker pool is not cut off; write_text arms the deadline
  // again.
  deadline_.disarm();
  // The task keeps the session alive through its shared_ptr, and the response is posted back so
  // answer runs on the socket's executor.
  bool accepted = context_->submit([self = shared_from_this(), route = route_, request = std::move(request_)] {
    Response response = call_handler(*route, request);
    net::post(self->socket_.get_executor(),
              [self, response = std::move(response)]() mutable { self->answer(std::move(response)); });
  });
  // A task the pool refuses gets 503, and the connection closes after it.
  if (!accepted) {
    keep_alive_ = false;
    answer(error_response(503, "Server is shutting down"));
  }
}

}  // namespace corvantis::http
