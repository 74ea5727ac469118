// An elastic pool of worker threads for blocking work (route handlers, child processes, model calls).
// A task never waits for a free thread: when every thread is busy a new one starts, up to a hard
// ceiling; threads beyond the resident minimum end after staying idle for a while.
//
// Thread-safe. Tasks must not throw; an exception that escapes a task is caught and logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <exception>
#include <mutex>

namespace corvantis::core {

class WorkerPool {
 public:
  struct Options {
    std::size_t resident_threads = 2;
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle_timeout{30000};
  };
  WorkerPool();
  explicit WorkerPool(Options options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Runs every task already submitted, then joins all threads.
  ~WorkerPool();

  // Queues `task`. Returns false (and drops the task) after shutdown() began.
  bool submit(std::function<void()> task);

  // Stops accepting tasks, finishes the queued ones and joins every thread. Idempotent.
  // REQUIRES: not called from a task of this pool (throws std::logic_error, it would wait for itself).
  void shutdown();

  std::size_t thread_count() const;
  std::size_t busy_count() const;

  // The process-wide pool. It is never destroyed, so tasks still running at exit neither delay exit
  // nor touch a dead pool; call shutdown() to drain it.
  static WorkerPool& shared();

 private:
  void worker_main();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_exited_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Called with every exception that escapes a pool task (after it is logged); the process sets it to
// its crash reporter. Must not throw or block. An empty function removes it. Thread-safe.
void set_worker_failure_reporter(std::function<void(const std::exception& error)> reporter);

}  // namespace corvantis::core
