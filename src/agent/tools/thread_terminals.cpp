/*
 * Keeps a process-wide map from a chat thread's id to the id of its terminal session, guarded by
 * one mutex. The writers throw std::invalid_argument for an empty id, while get answers nothing
 * for an absent or empty thread.
 */
#include "corvantis/agent/tools/thread_terminals.h"

#include <stdexcept>
#include <utility>

namespace corvantis::agent {

namespace {

void thread_terminals_require_ids(const std::string& thread_id, const std::string& session_id) {
  if (thread_id.empty() || session_id.empty()) throw std::invalid_argument("thread_id and session_id are required");
}

}  // namespace

void ThreadTerminals::attach(const std::string& thread_id, const std::string& session_id) {
  // Same as replace, with the earlier session dropped.
  replace(thread_id, session_id);
}

std::optional<std::string> ThreadTerminals::replace(const std::string& thread_id, const std::string& session_id) {
  thread_terminals_require_ids(thread_id, session_id);
  std::lock_guard lock(mutex_);
  auto [slot, inserted] = sessions_.try_emplace(thread_id, session_id);
  if (inserted) return std::nullopt;
  // Gives back the session that was replaced; a new binding gives nullopt.
  return std::exchange(slot->second, session_id);
}

std::string ThreadTerminals::attach_if_absent(const std::string& thread_id, const std::string& session_id) {
  thread_terminals_require_ids(thread_id, session_id);
  std::lock_guard lock(mutex_);
  // An existing binding is kept and returned, so the caller learns whether its own session won by
  // comparing.
  return sessions_.try_emplace(thread_id, session_id).first->second;
}

std::optional<std::string> ThreadTerminals::detach(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(thread_id);
  if (found == sessions_.end()) return std::nullopt;
  std::string session = std::move(found->second);
  sessions_.erase(found);
  return session;
}

bool ThreadTerminals::detach_if(const std::string& thread_id, const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(thread_id);
  // Removes the binding only while it still names this session, so a late detach after a replace
  // leaves the newer one.
  if (found == sessions_.end() || found->second != session_id) return false;
  sessions_.erase(found);
  return true;
}

std::optional<std::string> ThreadTerminals::get(const std::optional<std::string>& thread_id) const {
  // Returns before locking when there is no thread to look up.
  if (!thread_id || thread_id->empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(*thread_id);
  if (found == sessions_.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, std::string> ThreadTerminals::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, stable after it is released.
  return sessions_;
}

ThreadTerminals& thread_terminals() {
  // Built on first use; a function-local static is initialized once even under concurrent calls.
  static ThreadTerminals instance;
  return instance;
}

}  // namespace corvantis::agent
