// The per-thread event log: every event an agent turn streams, appended as one JSON line to a file
// chosen from the project root, so a thread's recent activity can be replayed from disk.
//
// Appends are best-effort: a failure is reported only through append()'s result. The file is opened in
// append mode at the first append and each record is one write of a whole line, so records of two
// streams on one thread interleave by whole lines. An EventLog object is not synchronised; use one per
// stream.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::agent {

// Who triggered an event, as an audit object, or nullopt when that cannot be told.
using UserStamp = std::function<std::optional<core::Json>()>;

// The active identity provider's current user (nullopt when the lookup fails).
std::optional<core::Json> identity_user_stamp();

// <root>/_bmad-output/_events when that output directory exists, <root>/.corvantis/_events for any
// other root, and <HOME>/.corvantis/events without a root.
std::filesystem::path events_dir(const std::optional<std::string>& project_root);

class EventLog {
 public:
  EventLog(const std::optional<std::string>& project_root, const std::string& thread_id,
           UserStamp user_stamp = identity_user_stamp);
  EventLog(EventLog&& other) noexcept;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  EventLog& operator=(EventLog&&) = delete;
  ~EventLog();

  // Appends {"ts", "event", "data", "user"?}; a string payload is stored as {"text": ...}. Returns
  // whether the line was written.
  bool append(const std::string& event, const core::Json& data);
  bool last_ok() const { return last_ok_; }
  // The last `n` lines that parse as JSON objects, oldest first (damaged lines dropped, not replaced).
  std::vector<core::Json> tail(std::size_t n = 100) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  UserStamp user_stamp_;
  int fd_ = -1;
  bool last_ok_ = true;
};

}  // namespace corvantis::agent
