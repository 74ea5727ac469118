// State shared by the listener and every connection of one server: options, routes, the worker pool,
// the set of live connections (for stop and the connection limit) and the count of handler tasks still
// running on the pool (the server waits for them before its I/O context goes away).
//
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "corvantis/core/worker_pool.h"
#include "corvantis/http/router.h"
#include "corvantis/http/server.h"

namespace corvantis::http {

// Runs `task`; anything it throws is logged as "<what> failed: ..." instead of propagating.
void run_logged(const std::function<void()>& task, std::string_view what);

// A connection the server can close when it stops.
class LiveConnection {
 public:
  virtual ~LiveConnection() = default;
  // Called from any thread: closes the connection soon (WebSocket: with code 1001).
  virtual void shutdown() = 0;
  // Called once the I/O threads have ended: marks everything an application may still hold (SSE
  // streams, WebSocket connections) closed, without touching the network.
  virtual void abandon() = 0;
};

class ServerContext : public std::enable_shared_from_this<ServerContext> {
 public:
  ServerContext(std::shared_ptr<const Router> router, ServerOptions options, core::WorkerPool& pool);
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  const Router& router() const { return *router_; }
  const ServerOptions& options() const { return options_; }

  // Runs `task` on the worker pool, counted until it returns. False when the pool refused it.
  bool submit(std::function<void()> task);
  // Blocks until every submitted task has returned.
  void wait_for_tasks();

  void add_connection(const std::shared_ptr<LiveConnection>& connection);
  void remove_connection(const LiveConnection* connection);
  std::size_t connection_count() const;
  // Calls shutdown() (or abandon()) on every live connection, outside the lock.
  void shutdown_connections();
  void abandon_connections();

  // Set once by Server::stop(); new connections are refused afterwards. `on_last_connection` runs
  // (on the thread that removed it) when the last connection goes away after stop began.
  void begin_stop(std::function<void()> on_last_connection);
  // Drops that callback (once the I/O threads are gone it has nothing left to do).
  void forget_stop_callback();
  bool stopping() const { return stopping_.load(); }

 private:
  std::vector<std::shared_ptr<LiveConnection>> live_snapshot() const;

  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  core::WorkerPool& pool_;

  mutable std::mutex mutex_;
  std::unordered_map<const LiveConnection*, std::weak_ptr<LiveConnection>> connections_;
  std::function<void()> on_last_connection_;
  std::atomic<bool> stopping_{false};

  std::mutex tasks_mutex_;
  std::condition_variable tasks_done_;
  std::size_t tasks_ = 0;
};

}  // namespace corvantis::http
