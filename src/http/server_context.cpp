/*
 * Tracks the live connections and the pool tasks of one server. submit() counts each task before
 * handing it to the pool and uncounts it once the task and its captures are released, so
 * wait_for_tasks() can block until the count reaches zero. Connections are held weakly, keyed by
 * address. begin_stop() arms a callback that remove_connection() runs when the set empties, or
 * runs it at once if the set is already empty.
 */
#include "server_context.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "corvantis/core/log.h"
#include "request_policy.h"

namespace corvantis::http {

// Both branches log and then report, so a throwing task never escapes into the pool or the drain
// loop; a non-std exception is reported as a runtime_error.
void run_logged(const std::function<void()>& task, std::string_view what) {
  try {
    task();
  } catch (const std::exception& e) {
    core::log_error(std::string(what) + " failed: " + e.what());
    report_unexpected_error(e, what);
  } catch (...) {
    core::log_error(std::string(what) + " failed with an unknown exception");
    report_unexpected_error(std::runtime_error("unknown exception"), what);
  }
}

ServerContext::ServerContext(std::shared_ptr<const Router> router, ServerOptions options, core::WorkerPool& pool)
    : router_(std::move(router)), options_(std::move(options)), pool_(pool) {}

bool ServerContext::submit(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mutex_);
    // The count is raised before submission, so wait_for_tasks() cannot see zero while a task is
    // still being handed over.
    ++tasks_;
  }
  auto finished = [self = shared_from_this()] {
    std::lock_guard lock(self->tasks_mutex_);
    if (--self->tasks_ == 0) self->tasks_done_.notify_all();
  };
  bool accepted = pool_.submit([task = std::move(task), finished]() mutable {
    run_logged(task, "http: worker task");
    // Whatever the task holds (a connection, a stream) is released before the server may go away.
    task = nullptr;
    finished();
  });
  // A refused task never runs, so the count taken above is released here.
  if (!accepted) finished();
  return accepted;
}

void ServerContext::wait_for_tasks() {
  std::unique_lock lock(tasks_mutex_);
  tasks_done_.wait(lock, [this] { return tasks_ == 0; });
}

void ServerContext::add_connection(const std::shared_ptr<LiveConnection>& connection) {
  std::lock_guard lock(mutex_);
  connections_.emplace(connection.get(), connection);
}

void ServerContext::remove_connection(const LiveConnection* connection) {
  std::function<void()> last;
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
    // The callback is moved out and run after unlocking, so it may call back into this object, and
    // it runs at most once.
    if (connections_.empty() && stopping_) last = std::move(on_last_connection_);
  }
  if (last) last();
}

std::size_t ServerContext::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::vector<std::shared_ptr<LiveConnection>> ServerContext::live_snapshot() const {
  std::vector<std::shared_ptr<LiveConnection>> live;
  std::lock_guard lock(mutex_);
  // Expired entries are skipped; the strong references let callers act outside the lock on objects
  // that stay alive.
  for (const auto& [key, weak] : connections_)
    if (auto connection = weak.lock()) live.push_back(std::move(connection));
  return live;
}

void ServerContext::shutdown_connections() {
  for (const auto& connection : live_snapshot()) connection->shutdown();
}

void ServerContext::abandon_connections() {
  for (const auto& connection : live_snapshot()) connection->abandon();
}

void ServerContext::begin_stop(std::function<void()> on_last_connection) {
  std::function<void()> last;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (connections_.empty())
      last = std::move(on_last_connection);
    else
      on_last_connection_ = std::move(on_last_connection);
  }
  if (last) last();
}

void ServerContext::forget_stop_callback() {
  std::lock_guard lock(mutex_);
  on_last_connection_ = nullptr;
}

}  // namespace corvantis::http
