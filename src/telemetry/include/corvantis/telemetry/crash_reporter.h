// Crash reporting to the service named by CORVANTIS_SENTRY_DSN (scheme://publickey@host[:port][/path]/
// projectid): each report is one envelope POSTed to {scheme}://{host}[:port][/path]/api/{projectid}/
// envelope/, sent from a background sender through a bounded queue that drops, never blocks. A silent
// no-op until init_crash_reporting() succeeds, and whenever telemetry is off at send time.
//
// The DSN holds the project's key: it never appears in a result, a log line or an error text.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvantis/core/json.h"
#include "corvantis/net/transport.h"
#include "corvantis/telemetry/send_stats.h"

namespace corvantis::telemetry {

// The outcome of a set-up attempt. Reasons: "offline", "opted_out", "no_dsn", "sdk_error", "ok".
// ("sdk_missing" never happens: the client is part of the backend.)
struct InitResult {
  bool enabled = false;
  std::string reason;
  std::optional<std::string> detail;  // what went wrong, for the "sdk_" reasons
};

// A parsed DSN.
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;  // with ":port" when the DSN has one
  std::string path;  // "" or "/prefix" before the project id
  std::string project_id;
  std::string envelope_url() const;
};

// nullopt when `text` is not a DSN of the form above.
std::optional<Dsn> parse_dsn(std::string_view text);

// Tuning of a telemetry client; the defaults suit the service.
struct ClientOptions {
  std::size_t queue_capacity = 1000;
  std::size_t max_batch = 100;                      // crash reports go one per request regardless
  std::chrono::milliseconds request_timeout{5000};  // per request
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds flush_limit{2000};  // what shutdown waits for queued items
  std::shared_ptr<net::Transport> transport;    // null: the shared curl client
};

// Reads the settings and the switches and (re)starts the client; the result is kept and decides
// whether later captures do anything. A previous client is shut down first. Never throws.
InitResult init_crash_reporting(ClientOptions options = {});
InitResult crash_reporting_result();

// Queues a report of `error` when crash reporting is set up. `extras` (an object) are attached to
// this report only; "route" and "thread" extras also become tags. Never throws, never blocks.
void capture_exception(const std::exception& error, const core::Json& extras = core::Json::object());

// Waits at most `limit` for queued reports to go out (tests, exit).
bool flush_crash_reports(std::chrono::milliseconds limit);
// Stops the client after at most its flush limit; later captures do nothing until the next init.
void shutdown_crash_reporting();
SendStats crash_reporting_stats();

// Points the server's 500 path and the worker pools' escaped exceptions at capture_exception.
void install_failure_reporters();

}  // namespace corvantis::telemetry
