/*
 * Runs the queue declared in send_queue.h. push appends under the mutex and wakes the sender
 * thread; run takes up to max_batch items, drops the lock while the sender works, then updates the
 * counters. in_flight_ lets flush and shutdown wait until the queue is empty and no batch is
 * outstanding, and run signals idle_ once a batch ends with the queue empty. shutdown refuses
 * pushes before it waits, so the wait can only shrink the queue.
 */
#include "send_queue.h"

#include <algorithm>
#include <utility>

#include "corvantis/core/switches.h"

namespace corvantis::telemetry {

SendQueue::SendQueue(Sender sender, SendQueueOptions options) : sender_(std::move(sender)), options_(options) {
  // Raised to 1 so a push can queue something and run always takes at least one item per batch.
  if (options_.capacity == 0) options_.capacity = 1;
  if (options_.max_batch == 0) options_.max_batch = 1;
  // Started in the body, after every member the thread reads has been initialised.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

SendQueue::~SendQueue() { shutdown(std::chrono::milliseconds(0)); }

bool SendQueue::push(core::Json item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= options_.capacity) {
      ++stats_.dropped;
      return false;
    }
    queue_.push_back(std::move(item));
    ++stats_.accepted;
  }
  wake_.notify_one();
  return true;
}

bool SendQueue::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return queue_.empty() && in_flight_ == 0; });
}

void SendQueue::shutdown(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mutex_);
    if (shut_down_) return;
    shut_down_ = closed_ = true;
    // With a zero limit, as from the destructor, the predicate is checked once and the rest is
    // abandoned at once.
    idle_.wait_for(lock, limit, [&] { return queue_.empty() && in_flight_ == 0; });
    stats_.dropped += queue_.size();
    queue_.clear();
  }
  // Wakes the sender out of its wait and aborts the request in flight.
  thread_.request_stop();
  // The sender's own thread cannot join itself; std::jthread::join would throw there.
  if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

SendStats SendQueue::stats() const {
  std::lock_guard lock(mutex_);
  SendStats copy = stats_;
  copy.queued = queue_.size();
  return copy;
}

void SendQueue::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, stop, [&] { return !queue_.empty(); });
    // A stop ends the loop even with items queued; shutdown has already counted those as dropped.
    if (stop.stop_requested()) return;
    std::vector<core::Json> batch;
    const std::size_t count = std::min(queue_.size(), options_.max_batch);
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    in_flight_ = count;
    lock.unlock();

    bool sent = false;
    // The switch is read per batch at send time; a batch taken while telemetry is off is counted
    // as suppressed and never retried.
    bool attempted = core::is_telemetry_enabled();
    if (attempted) {
      try {
        sent = sender_(batch, stop);
      } catch (...) {
        sent = false;
      }
    }

    lock.lock();
    in_flight_ = 0;
    if (!attempted) {
      stats_.suppressed += count;
    } else {
      ++stats_.batches;
      (sent ? stats_.sent : stats_.failed) += count;
    }
    // flush and shutdown also need in_flight_ to be zero, which was just set under the same lock.
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace corvantis::telemetry
