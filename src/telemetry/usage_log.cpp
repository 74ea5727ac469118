/*
 * Implements usage_log.h. record stamps and redacts a UsageEvent, append_event writes its line,
 * and the event is then passed to capture as "usage.<action>". usage_append_line creates missing
 * directories, opens the file for appending with owner-only permissions, repairs a torn last line
 * and writes under usage_append_mutex. Every file-system error becomes an exception that
 * append_event catches and reports once through usage_failure_reported. The sink override and the
 * failure flag are process-wide state that tests can reset.
 */
#include "corvantis/telemetry/usage_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "corvantis/account/identity.h"
#include "corvantis/account/installation.h"
#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/core/unique_fd.h"
#include "corvantis/telemetry/analytics.h"
#include "corvantis/telemetry/redact.h"

namespace corvantis::telemetry {

namespace {

std::mutex usage_append_mutex;  // serialises the appends of this process
std::mutex usage_override_mutex;
std::optional<std::filesystem::path> usage_sink_override;
std::atomic<bool> usage_failure_reported{false};

void usage_report_failure(const std::string& what) {
  // exchange returns the old value, so only the first failure since start or since the test reset
  // prints.
  if (usage_failure_reported.exchange(true)) return;
  core::log_stderr_line("[metering] sink failure: " + what + "; further failures suppressed");
}

std::string usage_timestamp() {
  const auto now = core::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  // Microseconds split into whole seconds and a fraction: 5'000'042 gives seconds 5 and fraction
  // 42, printed as ".000042".
  long long fraction = micros % 1'000'000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[48];
  // Four-digit years give 32 characters, well inside the buffer.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
  return buffer;
}

[[noreturn]] void usage_throw_errno(const std::string& what, const std::filesystem::path& path) {
  // errno is read at the throw, so this must follow the failing call directly.
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// One write() for the whole line; a short write (disk full part-way) continues where it stopped so the
// line is at least never interleaved with another, since the lock is held.
void usage_write_line(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      usage_throw_errno("write", path);
    }
    // A short write leaves the rest in data, and the loop writes it from where it stopped.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

void usage_append_line(const std::filesystem::path& path, const std::string& line) {
  // Runs before the lock; its std::filesystem::filesystem_error reaches append_event like the
  // others.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::lock_guard lock(usage_append_mutex);
  // O_APPEND puts every write at the current end even when other processes append; 0600 applies
  // only when the file is created.
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) usage_throw_errno("open", path);  // read and write: the last byte is checked below
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) usage_throw_errno("stat", path);
  // A file from before this rule (or restored from a backup) is tightened on the descriptor.
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd.get(), 0600);
  std::string out;
  if (st.st_size > 0) {
    char last = '\n';
    // If the last byte is not a line feed, a crash left a torn line: one is prepended so the new
    // entry starts its own line.
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') out.push_back('\n');
  }
  out += line;
  usage_write_line(fd.get(), out, path);
}

}  // namespace

core::Json UsageEvent::to_json() const {
  return core::Json{{"ts", ts},
                    {"action", action},
                    {"ok", ok},
                    {"user_id", user_id},
                    {"user_email", user_email},
                    {"installation_id", installation_id},
                    {"app_version", app_version},
                    {"os", os},
                    {"scope", scope}};
}

std::string usage_line(const UsageEvent& event) {
  // ascii_only escapes every non-ASCII character, keeping each line ASCII.
  return core::dump_json(event.to_json(), core::JsonStyle::Compact, /*ascii_only=*/true) + "\n";
}

std::filesystem::path sink_path() {
  {
    std::lock_guard lock(usage_override_mutex);
    if (usage_sink_override) return *usage_sink_override;
  }
  return core::config_dir() / "usage.ndjson";
}

void set_sink_path_for_testing(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(usage_override_mutex);
  usage_sink_override = std::move(path);
}

void reset_sink_failure_report_for_testing() { usage_failure_reported = false; }

const std::string& usage_os_string() {
  static const std::string os = [] {
    struct utsname name {};
    // A failed uname gives "unknown-", cached like any other result.
    if (::uname(&name) != 0) return std::string("unknown-");
    return core::to_lower(name.sysname) + "-" + name.release;
  }();
  return os;
}

void append_event(const UsageEvent& event) {
  try {
    usage_append_line(sink_path(), usage_line(event));
  } catch (const std::exception& error) {
    usage_report_failure(error.what());
  }
}

UsageEvent record(const std::string& action, const UsageRecord& details) {
  UsageEvent event;
  event.ts = usage_timestamp();
  event.action = action;
  event.ok = details.ok;
  event.user_id = details.user_id;
  event.user_email = details.user_email;
  event.installation_id = details.installation_id;
  event.app_version = core::Env::get_or("CORVANTIS_APP_VERSION", "dev");
  event.os = usage_os_string();
  // Redacted before the append, so the file and analytics both see only the redacted scope.
  event.scope = redact_scope(details.scope);
  append_event(event);
  try {
    core::Json properties = {{"action", event.action},
                             {"ok", event.ok},
                             {"user_id", event.user_id.empty() ? core::Json(nullptr) : core::Json(event.user_id)},
                             {"app_version", event.app_version},
                             {"os", event.os},
                             {"scope", event.scope}};
    capture("usage." + action, properties,
            event.installation_id.empty() ? std::nullopt : std::optional<std::string>(event.installation_id));
  } catch (...) {
  }
  return event;
}

core::ActivitySink usage_activity_sink() {
  core::ActivitySink sink;
  sink.record_usage = [](const std::string& action, const core::Json& scope) {
    UsageRecord details{.scope = scope};
    try {
      // Each lookup has its own try: a failed identity lookup leaves the user fields empty and
      // still lets the installation id be read.
      const auto user = account::get_identity()->current_user();
      details.user_id = user.user_id();
      details.user_email = user.email();
    } catch (const std::exception&) {
    }
    try {
      details.installation_id = account::get_installation_id();
    } catch (const std::exception&) {
    }
    record(action, details);
  };
  // Forwarded without a distinct id, so capture uses its default.
  sink.capture = [](const std::string& event, const core::Json& properties) { capture(event, properties); };
  return sink;
}

}  // namespace corvantis::telemetry
