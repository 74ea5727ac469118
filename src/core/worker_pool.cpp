#include "corvantis/core/worker_pool.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "corvantis/core/log.h"

namespace corvantis::core {
namespace {

thread_local const WorkerPool* current_pool = nullptr;

using PoolFailureReporter = std::function<void(const std::exception&)>;
std::mutex pool_failure_reporter_mutex;
std::shared_ptr<const PoolFailureReporter> pool_failure_reporter;

void pool_report_failure(const std::exception& error) {
  std::shared_ptr<const PoolFailureReporter> reporter;
  {
    std::lock_guard lock(pool_failure_reporter_mutex);
    reporter = pool_failure_reporter;
  }
  if (!reporter) return;
  try {
    (*reporter)(error);
  } catch (...) {
  }
}

void run_guarded(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log_error(std::string("worker task failed: ") + e.what());
    pool_report_failure(e);
  } catch (...) {
    log_error("worker task failed with a non-standard exception");
    pool_report_failure(std::runtime_error("non-standard exception"));
  }
}

}  // namespace

void set_worker_failure_reporter(std::function<void(const std::exception& error)> reporter) {
  std::lock_guard lock(pool_failure_reporter_mutex);
  pool_failure_reporter = reporter ? std::make_shared<const PoolFailureReporter>(std::move(reporter)) : nullptr;
}

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : options_(options) {
  options_.max_threads = std::max<std::size_t>(options_.max_threads, 1);
  options_.resident_threads = std::min(options_.resident_threads, options_.max_threads);
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // Every idle thread takes one queued task; a task beyond those gets a thread of its own.
  if (queue_.size() <= idle_) {
    wake_.notify_one();
    return true;
  }
  if (threads_ >= options_.max_threads) return true;  // at the ceiling: it waits for a free thread
  try {
    std::thread(&WorkerPool::worker_main, this).detach();
    ++threads_;
  } catch (const std::system_error& e) {
    // The task stays queued for the threads that exist.
    log_error(std::string("worker pool cannot start a thread: ") + e.what());
  }
  return true;
}

void WorkerPool::worker_main() {
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(task);
      task = nullptr;  // the task's captures are released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    auto has_work = [this] { return !queue_.empty() || stopping_; };
    bool woken = true;
    if (threads_ > options_.resident_threads)
      woken = wake_.wait_for(lock, options_.idle_timeout, has_work);
    else
      wake_.wait(lock, has_work);
    --idle_;
    if (!woken && threads_ > options_.resident_threads) break;
  }
  --threads_;
  // Notified under the lock: once shutdown() sees zero threads the pool may be destroyed at once.
  if (threads_ == 0) all_exited_.notify_all();
}

void WorkerPool::shutdown() {
  std::unique_lock lock(mutex_);
  if (current_pool == this) throw std::logic_error("WorkerPool::shutdown called from one of its own tasks");
  stopping_ = true;
  wake_.notify_all();
  all_exited_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t WorkerPool::busy_count() const {
  std::lock_guard lock(mutex_);
  return threads_ - idle_;
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: tasks still blocked at process exit must not hold up exit or touch a dead pool.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

}  // namespace corvantis::core
