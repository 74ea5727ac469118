#include "corvantis/http/server.h"

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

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
  net::io_context io;
  std::shared_ptr<ServerContext> context;
  std::shared_ptr<Listener> listener;
  net::steady_timer grace;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::atomic<bool> stop_requested{false};

  Impl(std::shared_ptr<const Router> router, ServerOptions options, core::WorkerPool& pool)
      : io(static_cast<int>(std::max<std::size_t>(options.io_threads, 1))),
        context(std::make_shared<ServerContext>(std::move(router), std::move(options), pool)),
        listener(std::make_shared<Listener>(io, context)),
        grace(io),
        work(net::make_work_guard(io)) {}

  // A handler that throws is logged and the thread goes back to work.
  void run_io_thread() {
    bool finished = false;
    while (!finished) run_logged([&] {
        io.run();
        finished = true;
      }, "http: I/O thread");
  }

  // On an I/O thread: no new connections; open ones close (WebSockets with 1001). The I/O threads end
  // when the last connection is gone, or after the grace period.
  void begin_shutdown() {
    listener->close();
    work.reset();
    context->begin_stop([this] { io.stop(); });
    context->shutdown_connections();
    grace.expires_after(kStopGrace);
    grace.async_wait([this](boost::system::error_code ec) {
      if (!ec) io.stop();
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
  std::vector<std::thread> threads;
  std::size_t extra = std::max<std::size_t>(impl_->context->options().io_threads, 1) - 1;
  for (std::size_t i = 0; i < extra; ++i) threads.emplace_back([this] { impl_->run_io_thread(); });
  impl_->run_io_thread();
  for (auto& thread : threads) thread.join();
  impl_->context->forget_stop_callback();
  impl_->context->abandon_connections();
}

void Server::stop() {
  if (impl_->stop_requested.exchange(true)) return;
  net::post(impl_->io, [impl = impl_.get()] { impl->begin_shutdown(); });
}

boost::asio::any_io_executor Server::executor() { return impl_->io.get_executor(); }

}  // namespace corvantis::http
