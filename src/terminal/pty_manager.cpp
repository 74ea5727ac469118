/*
 * Keeps the table of terminal sessions and, per session, the receiver its output goes to, both
 * guarded by one mutex. create_session starts a session whose reader callbacks carry only the
 * session id and look the receiver up on every chunk, so a receiver registered, replaced or
 * removed later takes effect from the next chunk on. Each method here copies the shared pointer it
 * needs under the lock and releases it before calling into a session or a receiver. Sessions are
 * listed in creation order through a counter, and termination removes the table entry first, then
 * stops the session, then drops its receiver.
 */
#include "corvantis/terminal/pty_manager.h"

#include <algorithm>
#include <filesystem>

#include "corvantis/core/ids.h"
#include "corvantis/core/log.h"
#include "corvantis/terminal/tab_completion.h"

namespace corvantis::terminal {

core::Json TerminalSession::to_json() const {
  return core::Json{{"session_id", session_id}, {"title", title}, {"shell", shell},
                    {"cwd", cwd},               {"created_at", created_at}, {"active", active}};
}

TerminalSession session_info(PTYSession& s) {
  return {s.session_id(), s.title(), s.shell(), s.cwd(), s.created_at(), s.active()};
}

PTYManager::PTYManager(PTYSession::TokenLookup token_lookup) : token_lookup_(std::move(token_lookup)) {}

PTYManager::~PTYManager() { terminate_all_sessions(); }

std::optional<std::string> PTYManager::create_session(const std::string& title, const std::optional<std::string>& shell,
                                                      const std::optional<std::string>& cwd) {
  std::string session_id = core::uuid4();
  auto session = std::make_shared<PTYSession>(session_id, shell, cwd, title, token_lookup_);
  // The callbacks capture the id rather than the session, so they hold no reference that would
  // keep a terminated session alive.
  bool started = session->start([this, session_id](const std::string& chunk) { forward_output(session_id, chunk); },
                                [this, session_id] { return pace_output(session_id); });
  // The session joins the table only after it started; a failed start stores nothing and yields no
  // id.
  if (!started) return std::nullopt;
  std::lock_guard lock(mutex_);
  // The counter only grows under the lock: sessions created first, second and third get orders 0,
  // 1 and 2, which get_all_sessions sorts by.
  sessions_.emplace(session_id, Entry{next_order_++, std::move(session)});
  return session_id;
}

std::shared_ptr<const PTYManager::Receiver> PTYManager::receiver_of(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = websocket_callbacks_.find(session_id);
  // Returned as a shared pointer, so a receiver removed by another thread stays alive until the
  // call in progress finishes.
  return it == websocket_callbacks_.end() ? nullptr : it->second;
}

void PTYManager::forward_output(const std::string& session_id, const std::string& chunk) {
  auto receiver = receiver_of(session_id);
  if (!receiver) return;
  try {
    // Exceptions are logged and swallowed so that a failing receiver never reaches the session's
    // reader thread; with no receiver the chunk is dropped here.
    receiver->output(session_id, chunk);
  } catch (const std::exception& e) {
    core::log_error("Error in output callback for " + session_id + ": " + e.what());
  }
}

bool PTYManager::pace_output(const std::string& session_id) {
  auto receiver = receiver_of(session_id);
  // No receiver, or one without a pace callback, never slows the reader; a throwing pace callback
  // also answers false so the reader does not stall.
  if (!receiver || !receiver->pace) return false;
  try {
    return receiver->pace(session_id);
  } catch (const std::exception& e) {
    core::log_error("Error in output callback for " + session_id + ": " + e.what());
    return false;
  }
}

std::shared_ptr<PTYSession> PTYManager::get_session(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second.session;
}

std::vector<TerminalSession> PTYManager::get_all_sessions() const {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<PTYSession>>> ordered;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : sessions_) ordered.emplace_back(entry.order, entry.session);
  }
  // Sorted outside the lock, and each session's details are read afterwards without holding the
  // mutex.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TerminalSession> out;
  for (const auto& entry : ordered) out.push_back(session_info(*entry.second));
  return out;
}

bool PTYManager::write_to_session(const std::string& session_id, std::string_view data) {
  auto session = get_session(session_id);
  if (!session || !session->active()) return false;
  // Unknown and inactive sessions give false; what the session's write returns is not looked at.
  session->write(data);
  return true;
}

std::optional<std::size_t> PTYManager::try_write_to_session(const std::string& session_id, std::string_view data) {
  auto session = get_session(session_id);
  if (!session || !session->active()) return std::nullopt;
  // nullopt for an unknown or inactive session; otherwise whatever the session's try_write
  // reports.
  return session->try_write(data);
}

bool PTYManager::send_interrupt(const std::string& session_id) {
  auto session = get_session(session_id);
  if (!session || !session->active()) return false;
  session->send_interrupt();
  return true;
}

bool PTYManager::resize_session(const std::string& session_id, int cols, int rows) {
  auto session = get_session(session_id);
  if (!session || !session->active()) return false;
  session->resize(cols, rows);
  return true;
}

void PTYManager::register_websocket_callback(const std::string& session_id, OutputCallback callback,
                                             PaceCallback pace) {
  auto shared = std::make_shared<const Receiver>(Receiver{std::move(callback), std::move(pace)});
  std::lock_guard lock(mutex_);
  websocket_callbacks_[session_id] = std::move(shared);
}

void PTYManager::unregister_websocket_callback(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  websocket_callbacks_.erase(session_id);
}

bool PTYManager::terminate_session(const std::string& session_id) {
  std::shared_ptr<PTYSession> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return false;
    session = std::move(it->second.session);
    // Removing the entry before terminating means a second concurrent call finds nothing and
    // returns false, so each session is terminated once.
    sessions_.erase(it);
  }
  // Terminated before its callback goes, so the subscriber still receives the closing line.
  session->terminate();
  unregister_websocket_callback(session_id);
  return true;
}

std::vector<std::string> PTYManager::session_ids() const {
  // A copy of the ids, so callers can terminate sessions one by one without holding the lock.
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : sessions_) ids.push_back(id);
  return ids;
}

void PTYManager::cleanup_inactive_sessions() {
  for (const auto& id : session_ids()) {
    auto session = get_session(id);
    // A session may already be gone between the snapshot and this lookup; the null check skips it.
    if (session && (!session->active() || session->process_ended())) terminate_session(id);
  }
}

void PTYManager::terminate_all_sessions() {
  for (const auto& id : session_ids()) terminate_session(id);
}

CommandExecutionResponse PTYManager::execute_command_sync(const std::string& session_id, const std::string& command,
                                                          long long timeout, std::stop_token stop) {
  auto session = get_session(session_id);
  if (!session) return execution_error(command, session_id, "", "Session not found");
  return session->execute_command_sync(command, timeout, std::move(stop));
}

CommandExecutionResponse PTYManager::execute_command_oneshot(const std::string& command,
                                                             const std::optional<std::string>& cwd, long long timeout,
                                                             const std::optional<std::string>& shell) {
  std::optional<std::string> session_id;
  CommandExecutionResponse result;
  try {
    session_id = create_session("OneShot Command", shell, cwd);
    if (!session_id) {
      std::error_code ec;
      // With the error_code overload a failed current_path yields an empty path instead of
      // throwing.
      std::string where = cwd.value_or(std::filesystem::current_path(ec).string());
      return execution_error(command, "", where, "Failed to create temporary session");
    }
    // The execution itself waits until the new shell is up before it sends anything.
    result = execute_command_sync(*session_id, command, timeout);
    // The temporary session is destroyed below, so its id is not reported.
    result.session_id = "";
  } catch (const std::exception& e) {
    std::error_code ec;
    result = execution_error(command, "", cwd.value_or(std::filesystem::current_path(ec).string()), e.what());
  }
  result.oneshot = true;
  // Reached on success, on a failed execution and on an exception alike, so the temporary session
  // never outlives the call.
  if (session_id) terminate_session(*session_id);
  return result;
}

std::optional<ExecutionStatus> PTYManager::get_session_status(const std::string& session_id) const {
  auto session = get_session(session_id);
  if (!session) return std::nullopt;
  return session->get_execution_status();
}

std::vector<std::string> PTYManager::get_tab_completions(const std::string& session_id, const std::string& partial) const {
  auto session = get_session(session_id);
  if (!session || !session->active()) return {};
  try {
    return complete_path(session->cwd(), partial);
  } catch (const std::exception& e) {
    core::log_error("Error getting tab completions for " + session_id + ": " + e.what());
    return {};
  }
}

PTYManager& pty_manager() {
  // Allocated and never deleted, so the destructor, which terminates all sessions, does not run at
  // process exit.
  static PTYManager* instance = new PTYManager();
  return *instance;
}

}  // namespace corvantis::terminal
