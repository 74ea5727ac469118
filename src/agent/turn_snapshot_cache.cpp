/*
 * Holds the latest budget JSON per thread id behind a mutex; get returns an empty object for an
 * unknown thread and put overwrites.
 */
#include "corvantis/agent/turn_services.h"

namespace corvantis::agent {

core::Json TurnSnapshotCache::get(const std::string& thread_id) const {
  std::lock_guard lock(mutex_);
  auto found = budgets_.find(thread_id);
  return found == budgets_.end() ? core::Json::object() : found->second;
}

void TurnSnapshotCache::put(const std::string& thread_id, core::Json budget) {
  std::lock_guard lock(mutex_);
  budgets_[thread_id] = std::move(budget);
}

}  // namespace corvantis::agent
