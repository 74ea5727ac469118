// Time formatting helpers (ISO 8601) and clocks. Safe from any thread. Fractions are truncated,
// never rounded up into the next second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvantis::core {

using SystemTime = std::chrono::system_clock::time_point;

// Local time without offset: "2026-12-15T13:04:05" or "2026-12-15T13:04:05.120000" (six fraction digits,
// only when the microseconds are non-zero).
std::string iso_local(SystemTime t);
// UTC with offset: "2026-12-15T12:04:05+00:00", or with ".120000" when the microseconds are non-zero.
std::string iso_utc(SystemTime t);
// UTC with a "Z" suffix and always milliseconds: "2026-12-15T12:04:05.120Z".
std::string iso_utc_millis_z(SystemTime t);
// Local "2026-12-15 13:04:05,120", the log-record timestamp.
std::string log_timestamp(SystemTime t);

inline SystemTime now() { return std::chrono::system_clock::now(); }
std::int64_t unix_millis(SystemTime t);
double unix_seconds(SystemTime t);

}  // namespace corvantis::core
