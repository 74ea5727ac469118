/*
 * Drives a Boost.Beast WebSocket stream from the test thread in a blocking way. Each connect,
 * handshake, write, read and close is started as an asynchronous operation, and Impl::run then
 * pumps the private io_context until the handler records a result or the time limit passes. All
 * state lives in Impl, and the public accessors only read the flags those operations set. Sends,
 * reads and close do nothing until the constructor has completed the handshake. After a failed
 * write or read, or after close, the closed flag makes every later operation return at once.
 */
#include "fakes/ws_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

namespace corvantis::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;

// Keeps the context, the stream built on it, the read buffer and the upgrade response together.
// connected is set only after a successful handshake, and closed latches. run sets timed_out
// whenever an operation overruns, and only read clears it.
struct WsClient::Impl {
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws{io};
  beast::flat_buffer buffer;
  websocket::response_type response;
  std::string error;
  bool connected = false;
  bool timed_out = false;
  bool closed = false;

  // Starts an operation and runs the context until it completes or `limit` passes; a late operation
  // is cancelled (the socket closes) and reported as timed out.
  template <typename Start>
  error_code run(Start start, std::chrono::milliseconds limit) {
    // The completion handler writes here, so an empty optional after run_for means the operation
    // did not finish within the limit.
    std::optional<error_code> result;
    start([&result](error_code ec) { result = ec; });
    // run_for leaves the context stopped once it runs out of work, and a stopped context returns
    // immediately, so restart must come first.
    io.restart();
    io.run_for(limit);
    if (!result) {
      error_code ignored;
      // Cancelling makes the pending operation complete with an error. The second bounded run lets
      // its handler execute while result, which the handler captures by reference, is still alive.
      ws.next_layer().cancel(ignored);
      io.restart();
      io.run_for(std::chrono::seconds(1));
      timed_out = true;
      return net::error::timed_out;
    }
    return *result;
  }

  // Returns false without writing when not connected or already closed. The binary flag is set
  // before each write so text and binary sends can alternate. Any error, including a timeout,
  // marks the client closed.
  bool write_message(const std::string& payload, bool binary, std::chrono::milliseconds limit) {
    if (!connected || closed) return false;
    ws.binary(binary);
    error_code ec = run([&](auto done) { ws.async_write(net::buffer(payload), [done](error_code e, std::size_t) { done(e); }); },
                        limit);
    if (ec) closed = true;
    return !ec;
  }
};

WsClient::WsClient(int port, const std::string& path) : WsClient(WsClientOptions{.port = port, .path = path}) {}

WsClient::WsClient(WsClientOptions options) : impl_(std::make_unique<Impl>()) {
  auto& socket = impl_->ws.next_layer();
  error_code ec;
  // The socket is opened explicitly before async_connect so that SO_RCVBUF applies from the start
  // of the connection.
  socket.open(net::ip::tcp::v4(), ec);
  if (!ec && options.receive_buffer_bytes > 0)
    socket.set_option(net::socket_base::receive_buffer_size(options.receive_buffer_bytes), ec);
  // make_address reassigns ec, so a host that is not a literal IP address skips the connect and is
  // reported as a connect error.
  net::ip::tcp::endpoint endpoint(net::ip::make_address(options.host, ec), static_cast<unsigned short>(options.port));
  if (!ec) ec = impl_->run([&](auto done) { socket.async_connect(endpoint, done); }, options.timeout);
  if (ec) {
    impl_->error = "connect: " + ec.message();
    return;
  }
  // Nagle is turned off so small test frames go out at once. A failure here goes unreported
  // because the handshake reassigns ec.
  socket.set_option(net::ip::tcp::no_delay(true), ec);
  // The headers are captured by value because the stream keeps the decorator and applies it to the
  // upgrade request.
  auto headers = options.headers;
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  // Incoming messages of up to 64 << 20 bytes (64 MiB) are accepted.
  impl_->ws.read_message_max(64 << 20);
  std::string host = options.host + ":" + std::to_string(options.port);
  // The upgrade response lands in impl_->response, which lets handshake_status read the server's
  // status after a refused upgrade.
  ec = impl_->run([&](auto done) { impl_->ws.async_handshake(impl_->response, host, options.path, done); }, options.timeout);
  if (ec) {
    impl_->error = "handshake: " + ec.message();
    return;
  }
  impl_->connected = true;
}

WsClient::~WsClient() = default;

bool WsClient::connected() const { return impl_->connected; }
const std::string& WsClient::error() const { return impl_->error; }
int WsClient::handshake_status() const { return static_cast<int>(impl_->response.result_int()); }

bool WsClient::send_text(const std::string& text, std::chrono::milliseconds limit) {
  return impl_->write_message(text, false, limit);
}

bool WsClient::send_binary(const std::string& bytes, std::chrono::milliseconds limit) {
  return impl_->write_message(bytes, true, limit);
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds limit) {
  // Cleared before the early return so timed_out describes only this call.
  impl_->timed_out = false;
  if (!impl_->connected || impl_->closed) return std::nullopt;
  // Emptied so that the returned string holds only this message.
  impl_->buffer.clear();
  error_code ec = impl_->run(
      [&](auto done) { impl_->ws.async_read(impl_->buffer, [done](error_code e, std::size_t) { done(e); }); }, limit);
  if (ec) {
    // A read cut short by the time limit leaves the stream unusable: later calls report it closed.
    impl_->closed = true;
    return std::nullopt;
  }
  return beast::buffers_to_string(impl_->buffer.data());
}

bool WsClient::timed_out() const { return impl_->timed_out; }
bool WsClient::closed() const { return impl_->closed; }
std::uint16_t WsClient::close_code() const { return impl_->ws.reason().code; }

// The outcome of the closing handshake is not checked. The client is marked closed whether the
// handshake finished, failed or hit the five-second bound.
void WsClient::close(std::uint16_t code) {
  if (!impl_->connected || impl_->closed) return;
  impl_->run([&](auto done) { impl_->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), done); },
             std::chrono::seconds(5));
  impl_->closed = true;
}

}  // namespace corvantis::testing
