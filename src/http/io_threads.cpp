#include "io_threads.h"

#include <algorithm>
#include <thread>

#include "server_context.h"

namespace corvantis::http {

namespace net = boost::asio;

namespace {

void run_context(net::io_context& io) {
  bool finished = false;
  while (!finished) run_logged([&] {
      io.run();
      finished = true;
    }, "http: I/O thread");
}

}  // namespace

IoThreads::IoThreads(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    // A concurrency hint of 1: each context is run by one thread (others may still post to it).
    contexts_.push_back(std::make_unique<net::io_context>(1));
    work_.emplace_back(net::make_work_guard(*contexts_.back()));
  }
}

IoThreads::~IoThreads() {
  work_.clear();
  // The first context goes first: its pending accept owns a socket made for another context.
  for (auto& context : contexts_) context.reset();
}

net::io_context& IoThreads::next() { return *contexts_[next_.fetch_add(1) % contexts_.size()]; }

void IoThreads::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([this, i] { run_context(*contexts_[i]); });
  run_context(*contexts_.front());
  for (auto& thread : threads) thread.join();
}

void IoThreads::release_work() {
  for (auto& guard : work_) guard.reset();
}

void IoThreads::stop() {
  for (auto& context : contexts_) context->stop();
}

}  // namespace corvantis::http
