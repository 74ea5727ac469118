// The diagnostics bundle: the tail of the usage log (scopes redacted again) and a scrubbed listing of
// the backend's own settings, packed with a manifest into a deflate zip under a ticket id, then
// uploaded to the account service or kept under <config dir>/diagnostics/ for the user to share.
//
// Memory stays small whatever the size of the log: the tail is found by reading backwards from the end
// in blocks, lines are processed one at a time into an unlinked scratch file, and the zip is written
// from that file by the archive library. diagnostics/ is owner-only (0700), every archive 0600.
//
// Thread-safe: bundles of different tickets may be built at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantis/account/account_client.h"
#include "corvantis/core/json.h"

namespace corvantis::telemetry {

inline constexpr long long kDefaultTailLines = 500;
inline constexpr long long kMaxTailLines = 5000;
// Archives above this size are kept locally instead of being sent in one JSON request.
inline constexpr std::uint64_t kMaxDiagnosticsUploadBytes = 10 * 1024 * 1024;
// A usage line longer than this is carried into the archive unchanged, without being parsed.
inline constexpr std::size_t kMaxParsedUsageLineBytes = 1024 * 1024;

// "<prefix>" followed by the first 12 hex digits of a random UUID ("diag-", "fb-").
std::string mint_ticket_id(std::string_view prefix);

// <config dir>/diagnostics, absolute.
std::filesystem::path diagnostics_dir();

// Where the log's last lines start, found from the end. `total_lines` counts line feeds plus a final
// line without one; `start_offset` is where the last `tail_lines` lines begin (0 for tail 0, or when
// the log has no more lines than that); `size` is the length the search saw.
struct UsageTail {
  std::uint64_t start_offset = 0;
  std::uint64_t size = 0;
  long long total_lines = 0;
  long long tail_lines = 0;
};
// A missing or unreadable log gives an empty tail.
UsageTail find_usage_tail(const std::filesystem::path& log, long long tail_lines);

// env.txt: "NAME=value" for every CORVANTIS_ variable of `environment`, sorted by name, one per line.
// Values under secret-looking names, the crash-reporting DSN and the analytics key are "<redacted>";
// credentials inside other values are scrubbed, using the values of every secret-looking variable of
// `environment` (provider keys, tokens) and `extra_secrets` as known secrets; long values are cut.
std::string environment_listing(const std::vector<std::pair<std::string, std::string>>& environment,
                                const std::vector<std::string>& extra_secrets = {});

struct DiagnosticsBundle {
  std::string ticket_id;
  long long bytes_written = 0;  // archive size
  long long line_count = 0;     // usage lines included
  core::Json manifest;
  std::filesystem::path path;   // the archive, owner-only
};

// Builds <out_dir>/<ticket_id>.zip (entries manifest.json, usage.ndjson, env.txt) from the last
// `tail_lines` lines of `usage_log` (0: all of them). `out_dir` is created owner-only when missing.
// Throws std::system_error or std::runtime_error when the archive cannot be written; nothing is left
// behind then.
DiagnosticsBundle build_bundle(const std::string& ticket_id, long long tail_lines, const std::filesystem::path& usage_log,
                               const std::filesystem::path& out_dir);

// Where uploads go: a client and the session's access token.
struct AccountUpload {
  std::shared_ptr<account::LicenseClient> client;
  std::string access_token;
};
// nullopt when the offline switch is on, CORVANTIS_LICENSE_BASE_URL is blank, or the session has no
// access token after a refresh attempt (any session error counts as none).
std::optional<AccountUpload> account_upload_target();

struct DiagnosticsResult {
  std::string ticket_id;
  long long bytes = 0;
  long long line_count = 0;
  std::string delivered;                  // "uploaded" or "local"
  std::optional<std::string> path;        // the saved archive when local
  std::optional<std::string> upload_url;  // when the service named one
  core::Json to_json() const;
};

// Builds a "diag-" bundle and uploads it when a target is available and the archive is within
// kMaxDiagnosticsUploadBytes; any other outcome keeps the archive under diagnostics_dir(). Upload
// failures never throw; a failure to write the archive does.
DiagnosticsResult send_diagnostics(long long tail_lines, const std::optional<std::string>& note);

}  // namespace corvantis::telemetry
