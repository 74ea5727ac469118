/*
 * Appends agent events for one thread as newline-delimited JSON and reads back the latest ones.
 * Each line holds one object with a timestamp, the event name, the data and, when available, a
 * user stamp. EventLog owns a file descriptor that is opened on the first append and kept until
 * destruction or a failed write.
 */
#include "corvantis/agent/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <utility>

#include "corvantis/account/identity.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"

namespace corvantis::agent {

using core::Json;

namespace {

// Slashes and backslashes become underscores, so the id names a single file in the events
// directory instead of a subpath. For example, "a/b" becomes "a_b.ndjson".
std::string file_name(const std::string& thread_id) {
  if (thread_id.empty()) return "default.ndjson";
  std::string name = thread_id;
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  return name + ".ndjson";
}

// Loops over partial writes and retries calls interrupted by a signal. A failed or zero-byte write
// returns false.
bool write_all(int fd, const std::string& line) {
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Any failure to read the current user leaves the record without a user instead of failing the
// append.
std::optional<Json> identity_user_stamp() {
  try {
    return account::current_user().to_audit_dict();
  } catch (...) {
    return std::nullopt;
  }
}

// A project containing a _bmad-output directory logs under _bmad-output/_events. Any other project
// uses .corvantis/_events. Without a project, events go to .corvantis/events in the home
// directory.
std::filesystem::path events_dir(const std::optional<std::string>& project_root) {
  if (project_root && !project_root->empty()) {
    const std::filesystem::path root(*project_root);
    std::error_code ec;
    if (std::filesystem::is_directory(root / "_bmad-output", ec)) return root / "_bmad-output" / "_events";
    return root / ".corvantis" / "_events";
  }
  return core::home_dir_from_home_only() / ".corvantis" / "events";
}

EventLog::EventLog(const std::optional<std::string>& project_root, const std::string& thread_id, UserStamp user_stamp)
    : path_(events_dir(project_root) / file_name(thread_id)), user_stamp_(std::move(user_stamp)) {}

// The moved-from log is left with fd -1, so its destructor does not close the descriptor now owned
// here.
EventLog::EventLog(EventLog&& other) noexcept
    : path_(std::move(other.path_)),
      user_stamp_(std::move(other.user_stamp_)),
      fd_(std::exchange(other.fd_, -1)),
      last_ok_(other.last_ok_) {}

EventLog::~EventLog() {
  if (fd_ >= 0) ::close(fd_);
}

// The file stays open for the life of the log (one stream), so an append costs one write; a failed
// write reopens it on the next append.
bool EventLog::append(const std::string& event, const Json& data) {
  try {
    if (fd_ < 0) {
      std::error_code ec;
      // Directory creation errors are ignored; a failed open leaves fd_ at -1, and the append
      // returns false.
      std::filesystem::create_directories(path_.parent_path(), ec);
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    std::optional<Json> user;
    try {
      if (user_stamp_) user = user_stamp_();
    } catch (...) {
      user.reset();
    }
    Json record{{"ts", core::unix_seconds(core::now())},
                {"event", event},
                {"data", data.is_string() ? Json{{"text", data}} : data}};
    if (user) record["user"] = *user;
    // With O_APPEND, each whole line is written at the file's current end.
    last_ok_ = fd_ >= 0 && write_all(fd_, core::dump_json(record, core::JsonStyle::Spaced) + "\n");
    if (!last_ok_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  } catch (...) {
    last_ok_ = false;
  }
  return last_ok_;
}

// Keeps a window of the last n lines while reading, then parses them. Blank and unparsable lines
// are skipped, so fewer than n records can come back. n of 0 or a missing file gives none.
std::vector<Json> EventLog::tail(std::size_t n) const {
  std::vector<Json> records;
  std::ifstream in(path_, std::ios::binary);
  if (!in || n == 0) return records;
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(std::move(line));
    if (last.size() > n) last.pop_front();
  }
  for (const std::string& line : last) {
    const auto text = core::trim(line);
    if (text.empty()) continue;
    Json parsed = core::parse_json_or_discarded(text);
    if (!parsed.is_discarded()) records.push_back(std::move(parsed));
  }
  return records;
}

}  // namespace corvantis::agent
