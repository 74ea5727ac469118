/*
 * Tests WorkerPool: submit hands a task to a resident or newly started thread up to max_threads
 * and queues the rest, and extra threads retire after idle_timeout. thread_count and busy_count
 * report the state, and shutdown runs the queue out before refusing more work. Gate holds tasks in
 * place so the tests can observe a known number of busy threads, and eventually polls a condition
 * until it holds. Waits are capped at 60 s, so a fault fails a check instead of hanging.
 */
#include "corvantis/core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvantis::core {
namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it; waits are bounded only so that a fault cannot
// hang the run.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // pass counts the caller as waiting and notifies before it blocks, so wait_for_waiting can see
  // how many tasks have arrived; after 60 s it returns even if the gate is still shut.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 60s, [this] { return open_; });
  }
  // Returns false if fewer than count tasks reach the gate within 60 s.
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Polls every 5 ms for up to 60 s, then checks once more after the deadline, so a condition that
// comes true at the last moment still counts.
bool eventually(const std::function<bool()>& condition) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST(WorkerPoolTest, BlockedTasksNeverHoldUpNewOnes) {
  // One resident thread with a ceiling of 64, so each blocked task should get a thread of its own.
  WorkerPool pool({.resident_threads = 1, .max_threads = 64});
  Gate gate;
  constexpr int kBlocked = 20;
  for (int i = 0; i < kBlocked; ++i) ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
  // Every task got a thread of its own: all of them wait at the gate at the same time.
  EXPECT_TRUE(gate.wait_for_waiting(kBlocked));
  EXPECT_EQ(pool.busy_count(), static_cast<std::size_t>(kBlocked));

  std::atomic<bool> ran{false};
  // A 21st task still finds a thread even though 20 are blocked.
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  // Opening the gate lets the blocked tasks finish before the pool is destroyed.
  gate.open();
}

TEST(WorkerPoolTest, CeilingQueuesTheRest) {
  // With no resident threads and a ceiling of 3, only three tasks run, and the other seven wait in
  // the queue until the gate opens.
  WorkerPool pool({.resident_threads = 0, .max_threads = 3});
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) pool.submit([&] {
      gate.pass();
      ++done;
    });
  EXPECT_TRUE(gate.wait_for_waiting(3));
  EXPECT_EQ(pool.thread_count(), 3u);
  EXPECT_EQ(done, 0);
  gate.open();
  EXPECT_TRUE(eventually([&] { return done == 10; }));
  EXPECT_LE(pool.thread_count(), 3u);
}

TEST(WorkerPoolTest, ExtraThreadsRetireWhenIdle) {
  // Eight blocked tasks need eight threads; once the gate opens, the six beyond resident_threads
  // retire after 20 ms idle.
  WorkerPool pool({.resident_threads = 2, .max_threads = 16, .idle_timeout = 20ms});
  Gate gate;
  for (int i = 0; i < 8; ++i) pool.submit([&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_for_waiting(8));
  EXPECT_EQ(pool.thread_count(), 8u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 2; }));
  EXPECT_EQ(pool.busy_count(), 0u);

  std::atomic<bool> ran{false};  // the resident threads still serve
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(WorkerPoolTest, ThrowingTaskDoesNotStopThePool) {
  WorkerPool pool({.resident_threads = 1, .max_threads = 1});
  std::atomic<int> ran{0};
  ::testing::internal::CaptureStderr();
  // The message of a std::exception goes to stderr; a throw of a non-exception such as 42 must not
  // stop the only thread either, so the third task still runs.
  pool.submit([] { throw std::runtime_error("boom"); });
  pool.submit([] { throw 42; });
  pool.submit([&] { ++ran; });
  // shutdown waits for the queue to empty, so ran and the captured output are final when they are
  // checked.
  pool.shutdown();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, 1);
  EXPECT_NE(err.find("worker task failed: boom"), std::string::npos) << err;
}

TEST(WorkerPoolTest, ShutdownFinishesQueuedTasksThenRefusesNewOnes) {
  std::atomic<int> done{0};
  {
    WorkerPool pool({.resident_threads = 0, .max_threads = 2});
    for (int i = 0; i < 50; ++i) pool.submit([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    pool.shutdown();
    EXPECT_EQ(done, 50);
    EXPECT_EQ(pool.thread_count(), 0u);
    // After shutdown, submit returns false and the task never runs, so done stays at 50.
    EXPECT_FALSE(pool.submit([&] { ++done; }));
    pool.shutdown();  // idempotent
  }
  EXPECT_EQ(done, 50);

  std::atomic<int> by_destructor{0};
  {
    WorkerPool pool({.resident_threads = 1, .max_threads = 1});
    // Destroying the pool also runs every queued task before it returns.
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++by_destructor; });
  }
  EXPECT_EQ(by_destructor, 20);
}

TEST(WorkerPoolTest, ShutdownFromOwnTaskIsRefused) {
  WorkerPool pool({.resident_threads = 1, .max_threads = 1});
  std::atomic<bool> refused{false};
  pool.submit([&] {
    try {
      // Calling shutdown from inside one of the pool's own tasks is refused with logic_error.
      pool.shutdown();
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  pool.shutdown();
  EXPECT_TRUE(refused);
}

TEST(WorkerPoolTest, SharedPoolRunsTasks) {
  std::atomic<bool> ran{false};
  ASSERT_TRUE(WorkerPool::shared().submit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  // shared always returns the same process-wide instance.
  EXPECT_EQ(&WorkerPool::shared(), &WorkerPool::shared());
}

}  // namespace
}  // namespace corvantis::core
