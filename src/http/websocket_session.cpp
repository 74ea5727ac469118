/*
 * Runs one upgraded connection on its stream's executor. start() builds the
 * WebSocketConnectionImpl, whose wake and abort signals post pump() and drop() back to this
 * session, registers with the server context and accepts the handshake. Each message read goes to
 * an inline handler or, in order, through the SerialTasks queue, and reading pauses while
 * kMaxUnhandled wait. pump() writes one queued frame at a time and, once none are left, sends the
 * pending close. end() runs its work once: it marks the connection ended, drops the socket unless
 * a closing handshake is under way, and queues on_close if the connection opened.
 */
#include "websocket_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>


namespace corvantis::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// Messages read but not yet handled before reading pauses, so a client cannot queue without bound.
constexpr std::size_t kMaxUnhandled = 64;

}  // namespace

WebSocketSession::WebSocketSession(net::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                                   const Route& route, Request request,
                                   beast::http::request<beast::http::string_body> upgrade)
    : context_(std::move(context)),
      route_(route),
      request_(std::move(request)),
      upgrade_(std::move(upgrade)),
      ws_(std::move(socket)),
      handlers_(context_) {}

// Runs only when the last shared_ptr, including those captured by posted handlers, is gone.
WebSocketSession::~WebSocketSession() { context_->remove_connection(this); }

void WebSocketSession::start() {
  auto self = shared_from_this();
  // Held weakly so the connection's signals never keep a finished session alive; once it is
  // destroyed, wake and abort do nothing.
  std::weak_ptr<WebSocketSession> weak = self;
  // Runs `member` on the session's I/O thread if the session still exists. Called by the connection with its lock
  // held, so it never races with the server going away.
  auto on_io_thread = [weak](void (WebSocketSession::*member)()) {
    if (auto session = weak.lock()) {
      auto executor = session->ws_.get_executor();
      // Posting keeps pump() and drop() on the I/O thread, since the signals fire on sender
      // threads with the connection's lock held.
      net::post(executor, [session = std::move(session), member] { (session.get()->*member)(); });
    }
  };
  connection_ = std::make_shared<WebSocketConnectionImpl>(
      context_->options().ws_queue_frames, context_->options().ws_queue_bytes, context_->options().ws_stall_limit,
      WebSocketConnectionImpl::Signals{[on_io_thread] { on_io_thread(&WebSocketSession::pump); },
                                       [on_io_thread] { on_io_thread(&WebSocketSession::drop); }});
  // Registered before the handshake so that shutdown() can reach a session still accepting.
  context_->add_connection(self);
  net::dispatch(ws_.get_executor(), [self] {
    self->configure();
    self->ws_.async_accept(self->upgrade_, [self](error_code ec) { self->on_accept(ec); });
  });
}

void WebSocketSession::configure() {
  const ServerOptions& options = context_->options();
  // The stream's own expiry is turned off; the websocket timeouts take over, bounding the
  // handshake by the header timeout and pinging idle peers.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = options.header_timeout;
  timeout.idle_timeout = options.idle_timeout;
  timeout.keep_alive_pings = true;
  ws_.set_option(timeout);
  // The handshake answer names no server software, like every other answer.
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.erase(beast::http::field::server); }));
  ws_.read_message_max(options.ws_max_message_bytes);
  // One frame per message: fragmenting into write-buffer-sized frames costs a socket write per 4 KiB
  // of terminal output.
  ws_.auto_fragment(false);
}

void WebSocketSession::shutdown() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    // A session still in its handshake has no close to send, so its socket is dropped and the
    // failing accept ends it.
    if (!self->opened_) {
      self->drop();
      return;
    }
    self->connection_->close_for_shutdown();
    // Sends the 1001 close now, or after the write in flight, since on_write calls pump() again.
    self->pump();
  });
}

void WebSocketSession::abandon() { end(); }

void WebSocketSession::on_accept(error_code ec) {
  upgrade_ = {};
  if (ec) {
    drop();
    end();
    return;
  }
  opened_ = true;
  // Queued before the first read, so on_open precedes every message handler on the same serial
  // queue.
  handlers_.post([self = shared_from_this(), request = std::move(request_)] {
    if (self->route_.ws_handler.on_open) self->route_.ws_handler.on_open(self->connection_, request);
  });
  read();
}

void WebSocketSession::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t bytes) { self->on_read(ec, bytes); });
}

void WebSocketSession::on_read(error_code ec, std::size_t) {
  if (ec) {
    end();
    return;
  }
  std::string message = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  bool binary = ws_.got_binary();
  // The fast path may only take a message that nothing queued earlier would have to precede.
  const auto& on_inline = route_.ws_handler.on_message_inline;
  WebSocketHandler::InlineOutcome taken;
  // Inline handling only when nothing is queued; otherwise this message would overtake earlier
  // ones still waiting in handlers_.
  if (on_inline && !binary && unhandled_.load() == 0)
    run_logged([&] { taken = on_inline(connection_, message); }, "websocket message handler");
  // An outcome with no remaining work means the inline handler finished the message, so nothing is
  // queued or counted.
  if (taken && !*taken) {
    read();
    return;
  }
  // Example: the 64th waiting message sets full and pauses reading; the handler that brings the
  // count from 64 back to 63 posts resume_reading().
  bool full = ++unhandled_ >= kMaxUnhandled;
  if (taken) {
    handlers_.post([self = shared_from_this(), rest = std::move(*taken)] {
      run_logged(rest, "websocket message handler");
      self->message_handled();
    });
  } else {
    handlers_.post([self = shared_from_this(), message = std::move(message), binary]() mutable {
      const auto& on_message = self->route_.ws_handler.on_message;
      if (on_message) run_logged([&] { on_message(self->connection_, std::move(message), binary); }, "websocket message handler");
      self->message_handled();
    });
  }
  if (full)
    reading_paused_ = true;
  else
    read();
}

// Runs on the worker pool after each message.
void WebSocketSession::message_handled() {
  // Only the decrement from exactly kMaxUnhandled posts, so each pause gets one resume.
  if (unhandled_.fetch_sub(1) == kMaxUnhandled)
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->resume_reading(); });
}

void WebSocketSession::resume_reading() {
  // After end() no new read starts.
  if (!reading_paused_ || ended_) return;
  reading_paused_ = false;
  read();
}

void WebSocketSession::pump() {
  // One write or close at a time; a wake during a write is absorbed because on_write calls pump()
  // again.
  if (!opened_ || ended_ || writing_ || closing_) return;
  if (auto frame = connection_->next_frame()) {
    // frame_ keeps the bytes alive until the write completes, as async_write only borrows the
    // buffer.
    frame_ = std::move(*frame);
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(frame_), [self = shared_from_this()](error_code ec, std::size_t) { self->on_write(ec); });
    return;
  }
  // Reached only when no frame waits, so the close follows every queued frame.
  if (auto request = connection_->pending_close()) {
    closing_ = true;
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(request->code), request->reason),
                    [self = shared_from_this()](error_code ec) { self->on_close_done(ec); });
  }
}

void WebSocketSession::on_write(error_code ec) {
  writing_ = false;
  if (ec) {
    drop();
    end();
    return;
  }
  pump();
}

void WebSocketSession::on_close_done(error_code) {
  closing_ = false;
  drop();
  end();
}

// Ends the connection at once, without the closing handshake; pending operations fail.
void WebSocketSession::drop() {
  error_code ignored;
  // Errors are ignored: the peer or an earlier drop may already have closed the socket.
  beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
}

void WebSocketSession::end() {
  if (ended_) return;
  ended_ = true;
  connection_->mark_ended();
  // During a closing handshake the socket is left for async_close to finish.
  if (!closing_) drop();
  if (opened_) {
    handlers_.post([self = shared_from_this()] {
      if (self->route_.ws_handler.on_close) self->route_.ws_handler.on_close(self->connection_);
    });
  }
}

}  // namespace corvantis::http
