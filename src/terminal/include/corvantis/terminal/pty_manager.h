// The registry of terminal sessions: creates and starts them, looks them up, routes keystrokes,
// resizes and interrupts to them, connects each one's output to at most one WebSocket callback, runs
// synchronous and one-shot executions, completes paths, and terminates sessions singly, when
// inactive, or all at once. One process-wide instance (pty_manager()); tests make their own.
//
// Thread-safe. One mutex guards the maps and is held only for lookups and changes, never while a
// session starts, executes, writes or terminates, and never while a callback runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/terminal/execution_result.h"
#include "corvantis/terminal/pty_session.h"

namespace corvantis::terminal {

// What the list and lookup operations tell about a session.
struct TerminalSession {
  std::string session_id;
  std::string title;
  std::string shell;
  std::string cwd;
  std::string created_at;
  bool active = false;

  core::Json to_json() const;
};

TerminalSession session_info(PTYSession& session);

class PTYManager {
 public:
  using OutputCallback = std::function<void(const std::string& session_id, const std::string& chunk)>;
  // See PTYSession::PaceCallback.
  using PaceCallback = std::function<bool(const std::string& session_id)>;

  // `token_lookup` replaces the GitHub CLI lookup of new sessions (tests); empty: the real one.
  explicit PTYManager(PTYSession::TokenLookup token_lookup = nullptr);
  PTYManager(const PTYManager&) = delete;
  PTYManager& operator=(const PTYManager&) = delete;
  ~PTYManager();

  // A started session's new identifier, or nullopt (nothing kept) when it could not start.
  std::optional<std::string> create_session(const std::string& title = "Terminal",
                                            const std::optional<std::string>& shell = std::nullopt,
                                            const std::optional<std::string>& cwd = std::nullopt);
  std::shared_ptr<PTYSession> get_session(const std::string& session_id) const;
  // Every registered session, active or not, in creation order.
  std::vector<TerminalSession> get_all_sessions() const;

  // False for unknown and inactive sessions.
  bool write_to_session(const std::string& session_id, std::string_view data);
  // Without waiting (see PTYSession::try_write); nullopt also for unknown and inactive sessions.
  std::optional<std::size_t> try_write_to_session(const std::string& session_id, std::string_view data);
  bool send_interrupt(const std::string& session_id);
  bool resize_session(const std::string& session_id, int cols, int rows);

  // The callback that receives the session's output from now on, replacing any earlier one, and the
  // receiver's pace, if it has one.
  void register_websocket_callback(const std::string& session_id, OutputCallback callback,
                                   PaceCallback pace = nullptr);
  void unregister_websocket_callback(const std::string& session_id);

  // Terminates and forgets the session; false when it is unknown.
  bool terminate_session(const std::string& session_id);
  // Terminates every session that is inactive or whose shell has ended.
  void cleanup_inactive_sessions();
  void terminate_all_sessions();

  // See PTYSession::execute_command_sync (`stop` ends the execution at once).
  CommandExecutionResponse execute_command_sync(const std::string& session_id, const std::string& command,
                                                long long timeout = 30, std::stop_token stop = {});
  // Runs `command` in a temporary session ("OneShot Command") that is always terminated afterwards.
  CommandExecutionResponse execute_command_oneshot(const std::string& command,
                                                   const std::optional<std::string>& cwd = std::nullopt,
                                                   long long timeout = 30,
                                                   const std::optional<std::string>& shell = std::nullopt);
  // nullopt for an unknown session.
  std::optional<ExecutionStatus> get_session_status(const std::string& session_id) const;
  std::vector<std::string> get_tab_completions(const std::string& session_id, const std::string& partial) const;

 private:
  struct Entry {
    std::uint64_t order;
    std::shared_ptr<PTYSession> session;
  };
  struct Receiver {
    OutputCallback output;
    PaceCallback pace;
  };
  // The session's receiver, taken under the lock and called outside it.
  std::shared_ptr<const Receiver> receiver_of(const std::string& session_id) const;
  void forward_output(const std::string& session_id, const std::string& chunk);
  bool pace_output(const std::string& session_id);
  std::vector<std::string> session_ids() const;

  const PTYSession::TokenLookup token_lookup_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> sessions_;
  std::map<std::string, std::shared_ptr<const Receiver>> websocket_callbacks_;
  std::uint64_t next_order_ = 0;
};

// The process-wide instance (never destroyed, so the exit hook can still reach it).
PTYManager& pty_manager();

}  // namespace corvantis::terminal
