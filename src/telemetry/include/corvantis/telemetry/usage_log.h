// The usage log: usage.ndjson in the configuration directory, the user's own append-only record of
// notable actions (one compact JSON object per line, ASCII only, keys in a fixed order). Scopes are
// redacted before they are written; every entry is also forwarded to product analytics as
// "usage.<action>". It keeps recording when outbound telemetry is off.
//
// The file is created owner-only (it holds e-mail addresses). Each line goes out in one write under a
// process-wide lock, so concurrent appends never interleave; a last line left torn by a crash gets a
// line feed before the next entry. A log that cannot be written never fails the caller: the first
// failure is reported once on standard error, later ones are silent.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "corvantis/core/activity.h"
#include "corvantis/core/json.h"

namespace corvantis::telemetry {

struct UsageEvent {
  std::string ts;               // UTC, microseconds, "+00:00"
  std::string action;           // "project.create", ...
  bool ok = true;
  std::string user_id;          // empty when not resolved
  std::string user_email;
  std::string installation_id;
  std::string app_version;      // CORVANTIS_APP_VERSION or "dev"
  std::string os;               // "linux-6.8.0-..."
  core::Json scope = core::Json::object();  // redacted

  // The keys in the order above.
  core::Json to_json() const;
};

// The arguments of record(), meant to be given by name: record("deploy.run", {.scope = ...}).
struct UsageRecord {
  bool ok = true;
  core::Json scope = core::Json::object();
  std::string user_id;
  std::string user_email;
  std::string installation_id;
};

// Redacts the scope, stamps the time, version and OS, appends the entry and forwards it to analytics
// (distinct id: the installation id, or the analytics default when empty). Never throws for a log or
// analytics failure. Returns the entry as written.
UsageEvent record(const std::string& action, const UsageRecord& details = {});

// Appends one entry as one line. File-system errors are swallowed (reported once per process).
void append_event(const UsageEvent& event);

// The line written for `event`, ending in "\n".
std::string usage_line(const UsageEvent& event);

// <config dir>/usage.ndjson, or the override.
std::filesystem::path sink_path();
// Tests: nullopt restores the default.
void set_sink_path_for_testing(std::optional<std::filesystem::path> path);
// Tests: the next sink failure is reported again.
void reset_sink_failure_report_for_testing();

// What the routes report through: usage entries stamped with the current user (account identity) and
// the installation id, each lookup failure leaving its field empty; events go to capture().
core::ActivitySink usage_activity_sink();

// "linux-<release>", lower-cased system name; computed once.
const std::string& usage_os_string();

}  // namespace corvantis::telemetry
