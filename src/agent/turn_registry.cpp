/*
 * Tracks at most one running turn per thread id and lets another caller stop it. begin claims the
 * id, or returns nullopt when a turn already holds it. The returned Lease calls end on release,
 * and end erases only while the map still holds that same Entry, so a stale lease never removes a
 * newer turn's claim.
 */
#include "corvantis/agent/turn_registry.h"

#include <utility>

namespace corvantis::agent {

// The moved-from lease gets a null registry, so its release does nothing.
TurnRegistry::Lease::Lease(Lease&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      thread_id_(std::move(other.thread_id_)),
      entry_(std::move(other.entry_)) {}

void TurnRegistry::Lease::release() {
  if (registry_ == nullptr) return;
  // Nulling registry_ first makes a second release a no-op.
  std::exchange(registry_, nullptr)->end(thread_id_, entry_);
}

std::optional<TurnRegistry::Lease> TurnRegistry::begin(const std::string& thread_id) {
  auto entry = std::make_shared<Entry>();
  std::lock_guard lock(mutex_);
  if (!running_.emplace(thread_id, entry).second) return std::nullopt;
  return Lease(this, thread_id, std::move(entry));
}

bool TurnRegistry::stop(const std::string& thread_id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(thread_id);
    if (it == running_.end()) return false;
    entry = it->second;
  }
  // Outside the lock: stop callbacks run the turn's cancellation.
  entry->stop.request_stop();
  return true;
}

bool TurnRegistry::running(const std::string& thread_id) const {
  std::lock_guard lock(mutex_);
  return running_.contains(thread_id);
}

void TurnRegistry::end(const std::string& thread_id, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(thread_id);
  if (it != running_.end() && it->second == entry) running_.erase(it);
}

}  // namespace corvantis::agent
