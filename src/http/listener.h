// Accepts TCP connections and starts an HttpSession for each, refusing connections beyond the
// configured maximum (closed at once) and all of them once the server is stopping.
//
// The acceptor lives on the first I/O thread; each connection goes to the next thread in turn.
// bind() and port() are called before the I/O threads run; close() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io_threads.h"
#include "server_context.h"

namespace corvantis::http {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(IoThreads& threads, std::shared_ptr<ServerContext> context);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Throws std::system_error when the address cannot be resolved or bound.
  void bind();
  bool bound() const { return acceptor_.is_open(); }
  std::uint16_t port() const { return port_; }

  void start();
  void close();

 private:
  void accept();
  void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  IoThreads& threads_;
  std::shared_ptr<ServerContext> context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::uint16_t port_ = 0;
};

}  // namespace corvantis::http
