// The knobs the telemetry fakes share: answers held until released (a stalled service), forced
// statuses for the next N requests, and waiting for what a client sends in the background.
//
// Thread-safe. Call shut_down() before the owning fake's server is destroyed so held handlers return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace corvantis::testing {

class FakeServiceControl {
 public:
  // While held, every request is received and recorded but its answer waits for release (or shutdown).
  void hold_answers(bool hold);
  // The next `count` requests answer `status` (and are not recorded as accepted).
  void force_status(int status, int count = 1);
  // Requests waiting for their answer right now.
  int held() const;
  // Waits at most `limit` until at least `count` requests wait for their answer.
  bool wait_for_held(int count, std::chrono::milliseconds limit);

  // For the fake's handler: waits while answers are held, then returns the forced status or 0.
  int before_answer();
  // For the fake's handler, after recording something: wakes wait_until().
  void notify();
  // Waits at most `limit` for `ready` (called under the control's lock) to hold.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

  void shut_down();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool stopping_ = false;
  int held_ = 0;
  int forced_status_ = 0;
  int forced_count_ = 0;
};

}  // namespace corvantis::testing
