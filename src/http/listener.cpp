/*
 * Accepts TCP connections for the server and hands each one to a new HttpSession. The acceptor and
 * its retry timer live on the first I/O context. bind() must run before start(). start() sets off
 * a loop in which accept() and on_accept() keep exactly one accept pending until close(). Each
 * accepted socket is created on the next context in turn, so connections spread across the I/O
 * threads.
 */
#include "listener.h"

#include <string>
#include <system_error>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "corvantis/core/log.h"
#include "http_session.h"

namespace corvantis::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// After a failed accept (out of file descriptors, say) wait a little instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetry{100};

}  // namespace

Listener::Listener(IoThreads& threads, std::shared_ptr<ServerContext> context)
    : threads_(threads), context_(std::move(context)), acceptor_(threads.main()), retry_(threads.main()) {}

// Tries each resolved address in turn and keeps the first one that opens, binds and listens. A
// failed address is closed before the next is tried. If resolution yields no addresses, ec is
// still clear and host_not_found is reported.
void Listener::bind() {
  const ServerOptions& options = context_->options();
  tcp::resolver resolver(threads_.main());
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(options.host, std::to_string(options.port),
                                    tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec) throw std::system_error(ec, "cannot resolve " + options.host);
  for (const auto& entry : endpoints) {
    acceptor_.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(entry.endpoint(), ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) {
      // Taken from the bound socket, so binding port 0 records the port the system chose.
      port_ = acceptor_.local_endpoint().port();
      return;
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  if (!ec) ec = net::error::host_not_found;
  throw std::system_error(ec, "cannot listen on " + options.host + ":" + std::to_string(options.port));
}

void Listener::start() {
  // Dispatch puts the first accept on the acceptor's own context, where every later acceptor call
  // also runs.
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void Listener::close() {
  // Posted rather than run here, so the acceptor and timer are touched only on their own thread.
  // Cancelling the timer ends a pending retry with an error, so that wait does not call accept()
  // again.
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->retry_.cancel();
  });
}

void Listener::accept() {
  if (!acceptor_.is_open()) return;
  // The socket belongs to the next context in turn, not the acceptor's. The captured shared_ptr
  // keeps the listener alive while the accept is pending.
  acceptor_.async_accept(threads_.next(), [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
    self->on_accept(ec, std::move(socket));
  });
}

void Listener::on_accept(boost::system::error_code ec, tcp::socket socket) {
  // operation_aborted is what a pending accept gets when close() shuts the acceptor.
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    core::log_warning("http: accept failed: " + ec.message());
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
      if (!wait_ec) self->accept();
    });
    return;
  }
  // Over the limit or while stopping, the connection is accepted and then closed at once, which
  // drains the backlog instead of leaving clients waiting.
  if (context_->stopping() || context_->connection_count() >= context_->options().max_connections) {
    boost::system::error_code ignored;
    socket.close(ignored);
  } else {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(std::move(socket), context_)->start();
  }
  // Re-arms only after this connection is handled, so at most one accept is ever outstanding.
  accept();
}

}  // namespace corvantis::http
