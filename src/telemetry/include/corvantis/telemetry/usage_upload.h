// The usage upload: ships usage.ndjson to the account service (POST /v1/usage) in batches, resuming
// from a byte offset kept in a small state file. Off unless CORVANTIS_USAGE_UPLOAD is on, needs a
// signed-in user, sends nothing when offline, and runs only when asked. The log itself is never
// changed.
//
// The log is read as a stream from the stored offset (offsets count raw bytes, so invalid UTF-8 never
// shifts them), a batch at a time; each accepted batch is recorded in the state at once, so a later
// failure or a crash never sends it again. Only complete lines are consumed: a line being appended is
// picked up by a later run.
//
// Thread-safe: two flushes never overlap (the second waits).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvantis/account/account_client.h"
#include "corvantis/account/session.h"
#include "corvantis/core/json.h"

namespace corvantis::telemetry {

inline constexpr std::size_t kDefaultUsageBatch = 200;
inline constexpr std::size_t kMaxUsageBatch = 500;  // the account service's limit per request

struct FlushResult {
  bool enabled = false;
  std::optional<std::string> skipped;  // "disabled", "signed_out", "no_events"
  long long sent = 0;                  // events accepted in this run
  long long new_offset = 0;
  std::optional<std::string> error;    // "<kind>:<message>"

  // {"enabled", "skipped", "sent", "new_offset", "error"}
  core::Json to_json() const;
};

// What a flush talks to; empty members take the process defaults.
struct UploadDeps {
  std::function<std::shared_ptr<account::LicenseClient>()> client;        // build_default_client
  std::function<std::shared_ptr<account::SessionManager>()> session;      // get_session_manager
  std::optional<std::filesystem::path> log_path;                          // sink_path()
  std::optional<std::filesystem::path> state_path;                        // upload_state_path()
};

// The state file: {"offset": bytes accepted up to, "last_sent_index": events accepted after that
// offset by a run that failed part-way (absent otherwise)}.
struct UploadState {
  long long offset = 0;
  long long last_sent_index = 0;
};

// CORVANTIS_USAGE_UPLOAD is "1", "on", "yes", "true" or "enabled" (trimmed, any case).
bool is_upload_enabled();
// CORVANTIS_USAGE_UPLOAD_STATE, else <config dir>/usage.upload-state.json.
std::filesystem::path upload_state_path();

// A missing, unreadable or corrupt file gives offset 0.
UploadState read_upload_state(const std::filesystem::path& path);

// Never throws for transport or service errors. `batch_size` is clamped to 1..kMaxUsageBatch.
FlushResult flush(std::size_t batch_size = kDefaultUsageBatch, const UploadDeps& deps = {});

}  // namespace corvantis::telemetry
