// Feedback: a free-form message, optionally with a diagnostics bundle and a screenshot, forwarded to
// the account service or appended to <config dir>/feedback.jsonl (owner-only, one whole line per
// message). Thread-safe: appends from several threads never interleave.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "corvantis/core/json.h"

namespace corvantis::telemetry {

inline constexpr std::size_t kMaxFeedbackMessageChars = 10000;

struct FeedbackRequest {
  std::string message;
  bool include_diagnostics = false;
  std::optional<std::string> screenshot_b64;
  std::optional<std::string> contact_email;
};

struct FeedbackResult {
  std::string ticket_id;
  std::string delivered;                             // "uploaded" or "local"
  std::optional<std::string> diagnostics_ticket_id;  // when diagnostics were requested
  std::optional<std::string> path;                   // feedback.jsonl when local
  core::Json to_json() const;
};

// <config dir>/feedback.jsonl, absolute.
std::filesystem::path feedback_path();

// Appends `body` as one compact JSON line to `file` in a single write, creating the file owner-only
// (0600) and its directory when missing. A last line left without its line feed (a crash mid-write)
// is ended first, so the new entry stays a line of its own. Throws std::system_error on failure.
void append_feedback_line(const std::filesystem::path& file, const core::Json& body);

// Sends one message. Throws http::HttpError 400 "empty_message" when the message is blank; upload
// failures fall back to the local file; a failure to write that file throws.
FeedbackResult send_feedback(const FeedbackRequest& request);

}  // namespace corvantis::telemetry
