// The server's I/O threads: one io_context per thread, each run by exactly that thread, with new
// connections spread over them in turn. A connection lives on one thread, so its handlers never run
// concurrently and need no strand, and threads never contend for one shared queue.
//
// Thread-safe, except run(), which is called once.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace corvantis::http {

class IoThreads {
 public:
  explicit IoThreads(std::size_t count);
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  ~IoThreads();

  // The first context: the listener's, and the one Server::executor() hands out.
  boost::asio::io_context& main() { return *contexts_.front(); }
  // The context for the next connection.
  boost::asio::io_context& next();

  // Runs every context until stop(): the caller runs the first one, extra threads the others.
  // A handler that throws is logged and its thread goes back to work.
  void run();
  // Lets run() return once no work is left.
  void release_work();
  // Makes run() return as soon as possible.
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::optional<WorkGuard>> work_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace corvantis::http
