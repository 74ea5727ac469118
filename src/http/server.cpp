#include "corvantis/http/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io_threads.h"
#include "listener.h"
#include "server_context.h"

namespace corvantis::http {

namespace net = boost::asio;

namespace {

// How long stop() lets connections finish their closing handshakes before the I/O threads end anyway.
constexpr std::chrono::milliseconds kStopGrace{2000};

}  // namespace

struct Server::Impl {
  // Declared first so it is destroyed last: everything below holds handles into it.
  IoThreads threads;
  std::shared_ptr<ServerContext> context;
  std::shared_ptr<Listener> listener;
  net::steady_timer grace;
  std::atomic<bool> stop_requested{false};

  Impl(std::shared_ptr<const Router> router, ServerOptions options, core::WorkerPool& pool)
      : threads(options.io_threads),
        context(std::make_shared<ServerContext>(std::move(router), std::move(options), pool)),
        listener(std::make_shared<Listener>(threads, context)),
        grace(threads.main()) {}

  // On the first I/O thread: no new connections; open ones close (WebSockets with 1001). The I/O
  // threads end when the last connection is gone, or after the grace period.
  void begin_shutdown() {
    listener->close();
    threads.release_work();
    context->begin_stop([this] { threads.stop(); });
    context->shutdown_connections();
    grace.expires_after(kStopGrace);
    grace.async_wait([this](boost::system::error_code ec) {
      if (!ec) threads.stop();
    });
  }
};

Server::Server(std::shared_ptr<const Router> router, ServerOptions options, core::WorkerPool& pool)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options), pool)) {}

Server::~Server() {
  stop();
  // Handlers still running on the pool post their answers to the I/O context: it must outlive them.
  impl_->context->wait_for_tasks();
}

void Server::bind() { impl_->listener->bind(); }

std::uint16_t Server::port() const { return impl_->listener->port(); }

void Server::run() {
  if (!impl_->listener->bound()) bind();
  impl_->listener->start();
  impl_->threads.run();
  impl_->context->forget_stop_callback();
  impl_->context->abandon_connections();
}

void Server::stop() {
  if (impl_->stop_requested.exchange(true)) return;
  net::post(impl_->threads.main(), [impl = impl_.get()] { impl->begin_shutdown(); });
}

boost::asio::any_io_executor Server::executor() { return impl_->threads.main().get_executor(); }

}  // namespace corvantis::http
