/*
 * Lets a fake's handlers and a test coordinate through one mutex and condition variable.
 * before_answer() counts a request as held and blocks until hold_answers(false) or shut_down(),
 * then hands out the forced status once per call until the count runs out. Each change notifies
 * changed_, so wait_for_held() and wait_until() recheck their conditions.
 */
#include "fakes/fake_service_control.h"

namespace corvantis::testing {

void FakeServiceControl::hold_answers(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
  changed_.notify_all();
}

void FakeServiceControl::force_status(int status, int count) {
  std::lock_guard lock(mutex_);
  forced_status_ = status;
  forced_count_ = count;
}

int FakeServiceControl::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool FakeServiceControl::wait_for_held(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
}

int FakeServiceControl::before_answer() {
  std::unique_lock lock(mutex_);
  if (hold_ && !stopping_) {
    ++held_;
    changed_.notify_all();
    // Shutdown releases held handlers even while holding is on.
    changed_.wait(lock, [&] { return !hold_ || stopping_; });
    --held_;
  }
  if (forced_count_ > 0) {
    --forced_count_;
    return forced_status_;
  }
  return 0;
}

void FakeServiceControl::notify() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

bool FakeServiceControl::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, ready);
}

void FakeServiceControl::shut_down() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

}  // namespace corvantis::testing
