// The outbound path of the telemetry clients: a bounded queue that request threads push into and one
// background thread that sends what is queued in batches. A push never waits: when the queue is full
// (the service is slow or gone) the item is dropped and counted. Nothing is sent while
// core::is_telemetry_enabled() is false at send time; such items are counted as suppressed.
//
// Thread-safe: push(), flush(), stats() from any thread; shutdown() from any thread but the sender's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/telemetry/send_stats.h"

namespace corvantis::telemetry {

struct SendQueueOptions {
  std::size_t capacity = 1000;
  std::size_t max_batch = 100;
};

class SendQueue {
 public:
  // Sends one batch; true when the service took it. Must not throw (a throw counts as a failure) and
  // should give up soon after `stop` is requested.
  using Sender = std::function<bool(const std::vector<core::Json>& batch, std::stop_token stop)>;

  SendQueue(Sender sender, SendQueueOptions options = {});
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;
  // shutdown() with no wait.
  ~SendQueue();

  // Queues `item`; false when it was dropped (queue full, or shut down).
  bool push(core::Json item);

  // Waits at most `limit` until nothing is queued or being sent; true when that happened.
  bool flush(std::chrono::milliseconds limit);

  // Refuses further pushes, gives the sender at most `limit` to send what is queued, then abandons the
  // rest (counted as dropped), stops the request in flight and joins the sender. Idempotent.
  void shutdown(std::chrono::milliseconds limit);

  SendStats stats() const;

 private:
  void run(std::stop_token stop);

  Sender sender_;
  SendQueueOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<core::Json> queue_;
  std::size_t in_flight_ = 0;
  bool closed_ = false;
  bool shut_down_ = false;
  SendStats stats_;
  std::jthread thread_;
};

}  // namespace corvantis::telemetry
