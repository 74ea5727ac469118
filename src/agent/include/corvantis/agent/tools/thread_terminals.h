// Which terminal session belongs to which chat thread. The chat view shows the thread's terminal, and
// the agent's shell commands run in it, so both the terminal routes and the shell tools read this map.
// One process-wide instance; it lives in memory only (the terminal sessions do not survive a restart
// either). Safe for concurrent use; never calls out while holding its lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace corvantis::agent {

class ThreadTerminals {
 public:
  // Binds `session_id` to `thread_id`, replacing an earlier binding (whose session the caller ends).
  // Throws std::invalid_argument "thread_id and session_id are required" when either is empty.
  void attach(const std::string& thread_id, const std::string& session_id);
  // attach() that returns the session it replaced, so that two opens racing each other each end the
  // session they displaced and none is left running unreachable. Same precondition as attach().
  std::optional<std::string> replace(const std::string& thread_id, const std::string& session_id);
  // Binds `session_id` only when the thread has no session yet; returns the session bound afterwards
  // (the caller's when it won, the other one when it lost the race).
  std::string attach_if_absent(const std::string& thread_id, const std::string& session_id);
  // Removes the binding; returns the session that was bound.
  std::optional<std::string> detach(const std::string& thread_id);
  // Removes the binding only while it still names `session_id`.
  bool detach_if(const std::string& thread_id, const std::string& session_id);
  std::optional<std::string> get(const std::optional<std::string>& thread_id) const;
  std::map<std::string, std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> sessions_;
};

ThreadTerminals& thread_terminals();

}  // namespace corvantis::agent
