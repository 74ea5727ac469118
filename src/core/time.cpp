/*
 * Formats system time points as ISO-8601 text and as log timestamps, in local time or UTC, and
 * converts them to Unix milliseconds and seconds. Each formatter splits the time into calendar
 * fields plus a microsecond remainder, then assembles the text with snprintf.
 */
#include "corvantis/core/time.h"

#include <cstdio>
#include <ctime>

namespace corvantis::core {
namespace {

struct Split {
  std::tm fields{};
  long micros = 0;  // 0..999999, also for times before the epoch
};

Split split(SystemTime t, bool local) {
  // Flooring instead of truncating keeps the micros non-negative before the epoch: -0.5 s becomes
  // second -1 with 500000 micros.
  auto since_epoch = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  Split out;
  out.micros = static_cast<long>((since_epoch - seconds).count());
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  if (local)
    ::localtime_r(&whole, &out.fields);
  else
    ::gmtime_r(&whole, &out.fields);
  return out;
}

// "YYYY-MM-DD<sep>HH:MM:SS"
std::string date_time(const std::tm& f, char sep) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d%c%02d:%02d:%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, sep,
                f.tm_hour, f.tm_min, f.tm_sec);
  return buffer;
}

std::string fraction(long value, int digits) {
  char buffer[24];  // any long, so the compiler can prove nothing is cut off
  std::snprintf(buffer, sizeof buffer, "%0*ld", digits, value);
  return buffer;
}

// Python's isoformat(): the fraction only when the microseconds are non-zero.
std::string iso(SystemTime t, bool local) {
  Split s = split(t, local);
  std::string out = date_time(s.fields, 'T');
  if (s.micros != 0) out += "." + fraction(s.micros, 6);
  return out;
}

}  // namespace

std::string iso_local(SystemTime t) { return iso(t, true); }

// The UTC form always carries an explicit +00:00 offset, while iso_local carries none.
std::string iso_utc(SystemTime t) { return iso(t, false) + "+00:00"; }

std::string iso_utc_millis_z(SystemTime t) {
  Split s = split(t, false);
  // Milliseconds are truncated from the microseconds: 123456 µs prints as .123.
  return date_time(s.fields, 'T') + "." + fraction(s.micros / 1000, 3) + "Z";
}

std::string log_timestamp(SystemTime t) {
  Split s = split(t, true);
  // The date and time are joined by a space, with a comma before three millisecond digits.
  return date_time(s.fields, ' ') + "," + fraction(s.micros / 1000, 3);
}

std::int64_t unix_millis(SystemTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

double unix_seconds(SystemTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace corvantis::core
