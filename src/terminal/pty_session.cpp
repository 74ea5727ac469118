// Life of a terminal session: start, keystrokes and the directory they move to, window size,
// termination. The output side is in session_output.cpp, executions in sync_execution.cpp.
#include "corvantis/terminal/pty_session.h"

#include <filesystem>

#include "corvantis/core/log.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/terminal/child_environment.h"
#include "corvantis/terminal/shell.h"
#include "home_path.h"

namespace corvantis::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Window the shell is spawned with; resize() replaces it while the process lives.
constexpr WindowSize kSessionWindow{40, 120};
// How long terminate() waits after the non-forced terminate before killing the process.
constexpr auto kPoliteExitWait = 500ms;
// How long terminate() waits for the reader to finish before cancelling its blocked read, so the
// join cannot hang on a read that never returns.
constexpr auto kReaderJoinWait = 1s;

// An empty string counts as absent: a shell of "" falls back to the default shell.
std::string or_default(const std::optional<std::string>& value, const std::string& fallback) {
  return value && !value->empty() ? *value : fallback;
}

// Lexical normal form without a trailing separator ("/a/b/../c/" -> "/a/c").
std::string normal_path(const fs::path& path) {
  // The size > 1 check keeps the root "/" itself.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Uses the error_code overload, so a missing or unreadable path gives false instead of throwing.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

// An absent current command becomes JSON null.
core::Json ExecutionStatus::to_json() const {
  return core::Json{{"session_id", session_id},
                    {"execution_state", execution_state},
                    {"current_command", current_command ? core::Json(*current_command) : core::Json(nullptr)},
                    {"is_sync_execution", is_sync_execution},
                    {"active", active},
                    {"cwd", cwd}};
}

// An absent or empty cwd starts the session in the home directory, and a missing token lookup
// falls back to github_token_lookup.
PTYSession::PTYSession(std::string session_id, std::optional<std::string> shell, std::optional<std::string> cwd,
                       std::string title, TokenLookup token_lookup)
    : session_id_(std::move(session_id)),
      title_(std::move(title)),
      shell_(or_default(shell, get_default_shell())),
      created_at_(core::iso_local(core::now())),
      token_lookup_(token_lookup ? std::move(token_lookup) : TokenLookup(github_token_lookup)),
      cwd_(or_default(cwd, core::home_dir().string())) {}

// Joining the reader from the reader thread itself would throw, so in that case the thread is
// detached instead.
PTYSession::~PTYSession() {
  terminate();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();  // the last owner let go from inside the output callback
    else
      reader_.join();
  }
}

// Both callbacks are stored before the reader thread starts, which is what lets the reader use
// them. On any exception the session is left inactive and false is returned.
bool PTYSession::start(OutputCallback output_callback, PaceCallback pace) {
  try {
    output_callback_ = std::move(output_callback);
    pace_ = std::move(pace);
    ChildEnvironment env = build_child_environment(token_lookup_);
    process_ = spawn(build_shell_argv(shell_), cwd(), env, kSessionWindow);
    reader_ = std::thread([this] { reader_loop(); });
    core::log_info("Started PTY session " + session_id_ + " with shell " + shell_);
    return true;
  } catch (const std::exception& e) {
    core::log_error("Failed to start PTY session " + session_id_ + ": " + e.what());
    active_ = false;
    return false;
  }
}

// Both this and process_ended() are false before a process exists.
bool PTYSession::process_alive() { return process_ && process_->isalive(); }

bool PTYSession::process_ended() { return process_ && !process_->isalive(); }

// Writes to a dead process are dropped silently. Only input that starts with "cd " after trimming
// moves the tracked directory.
void PTYSession::write(std::string_view data) {
  if (!process_alive()) return;
  try {
    process_->write(data);
    std::string_view trimmed = core::trim(data);
    if (trimmed.starts_with("cd ")) update_cwd_from_command(trimmed);
  } catch (const std::exception& e) {
    core::log_error("Error writing to PTY " + session_id_ + ": " + e.what());
    active_ = false;
  }
}

// nullopt means either that the process is gone or that nothing could be written now; cd tracking
// happens only once at least one byte was accepted.
std::optional<std::size_t> PTYSession::try_write(std::string_view data) {
  if (!process_alive()) return std::nullopt;
  try {
    std::optional<std::size_t> written = process_->try_write(data);
    if (!written) return std::nullopt;
    std::string_view trimmed = core::trim(data);
    if (*written > 0 && trimmed.starts_with("cd ")) update_cwd_from_command(trimmed);
    return written;
  } catch (const std::exception& e) {
    core::log_error("Error writing to PTY " + session_id_ + ": " + e.what());
    active_ = false;
    return std::nullopt;
  }
}

// Guesses the new directory from typed input and moves only if the target exists as a directory
// right now; otherwise cwd stays.
void PTYSession::update_cwd_from_command(std::string_view command) {
  try {
    std::string path(core::trim(command.substr(3)));
    if (!path.empty() && ((path.front() == '"' && path.back() == '"') || (path.front() == '\'' && path.back() == '\'')))
      path = path.size() >= 2 ? path.substr(1, path.size() - 2) : "";
    else
      path = core::replace_all(path, "\\ ", " ");
    if (path == "~") {
      set_cwd(core::home_dir().string());
    } else if (path.starts_with("/")) {
      if (is_directory(path)) set_cwd(path);
    } else if (path.starts_with("~")) {
      // Covers "~/x" and other "~" forms; if expand_home gives nothing, cwd stays.
      if (auto expanded = expand_home(path); expanded && is_directory(*expanded)) set_cwd(*expanded);
    } else {
      // Relative paths join the tracked cwd and are normalised: with cwd /a/b, "cd ../c" gives
      // /a/c.
      fs::path joined = fs::path(cwd()) / path;
      if (is_directory(joined.string())) set_cwd(normal_path(fs::absolute(joined)));
    }
  } catch (const std::exception& e) {
    core::log_error("Error updating cwd for " + session_id_ + ": " + e.what());
  }
}

// cwd_ is read and replaced only under cwd_mutex_, because writes, executions and status queries
// run on different threads.
std::string PTYSession::cwd() const {
  std::lock_guard lock(cwd_mutex_);
  return cwd_;
}

void PTYSession::set_cwd(std::string cwd) {
  std::lock_guard lock(cwd_mutex_);
  cwd_ = std::move(cwd);
}

void PTYSession::send_interrupt() {
  try {
    // Sends Ctrl+C as input, so the terminal delivers the interrupt to whatever runs in the
    // foreground; failures are ignored.
    if (process_alive()) process_->write("\x03");
  } catch (const std::exception&) {
  }
}

void PTYSession::resize(int cols, int rows) {
  try {
    // The callers pass (cols, rows), but setwinsize takes rows first.
    if (process_alive()) process_->setwinsize(rows, cols);
  } catch (const std::exception& e) {
    core::log_error("Error resizing PTY " + session_id_ + ": " + e.what());
  }
}

// The flags are set on every call, so each call stops the reader loop; the teardown itself runs
// once.
void PTYSession::terminate() {
  active_ = false;
  stop_ = true;
  std::call_once(terminated_, [this] {
    if (process_) {
      try {
        if (process_->isalive()) {
          process_->terminate(false);
          if (!process_->wait_exit(kPoliteExitWait)) process_->kill();
        }
        process_->terminate(true);  // also whatever the shell left running in its session
      } catch (const std::exception& e) {
        core::log_error("Error terminating PTY " + session_id_ + ": " + e.what());
      }
    }
    // This returns without joining when the reader never started or when terminate runs on the
    // reader thread, for example from the output callback.
    if (!reader_.joinable() || reader_.get_id() == std::this_thread::get_id()) return;
    {
      std::unique_lock lock(progress_mutex_);
      // reader_done_ is set by finish_output; if it is not set within the wait, the pending read
      // is cancelled so the join below can return.
      if (!progress_.wait_for(lock, kReaderJoinWait, [this] { return reader_done_; })) process_->cancel_read();
    }
    reader_.join();
  });
}

// Holds capture_mutex_ while cwd() takes cwd_mutex_, so the order is always capture before cwd.
ExecutionStatus PTYSession::get_execution_status() const {
  std::lock_guard lock(capture_mutex_);
  return ExecutionStatus{session_id_, command_execution_state_, current_command_, is_sync_execution_, active_.load(), cwd()};
}

}  // namespace corvantis::terminal
