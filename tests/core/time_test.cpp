/*
 * Checks the time formatters against one fixed instant: UTC ISO strings with optional
 * microseconds, the millisecond Z form, local ISO and log timestamps compared with what
 * localtime_r and strftime give, and Unix milliseconds and seconds, including instants before the
 * epoch.
 */
#include "corvantis/core/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "corvantis/core/regex.h"

namespace corvantis::core {
namespace {

using namespace std::chrono;

// 2026-12-15T12:04:05 UTC
const SystemTime kNoon = SystemTime(seconds(1797336245));

TEST(TimeTest, UtcFormats) {
  EXPECT_EQ(iso_utc(kNoon), "2026-12-15T12:04:05+00:00");
  EXPECT_EQ(iso_utc(kNoon + microseconds(120000)), "2026-12-15T12:04:05.120000+00:00");
  EXPECT_EQ(iso_utc(kNoon + nanoseconds(999)), "2026-12-15T12:04:05+00:00");  // below a microsecond
  EXPECT_EQ(iso_utc_millis_z(kNoon), "2026-12-15T12:04:05.000Z");
  EXPECT_EQ(iso_utc_millis_z(kNoon + microseconds(999999)), "2026-12-15T12:04:05.999Z");  // truncated
}

TEST(TimeTest, BeforeTheEpochTheFractionStaysPositive) {
  SystemTime t = SystemTime(milliseconds(-1500));
  // -1500 ms lies in the second that starts at -2 s, so the fraction is +0.5 s after 23:59:58.
  EXPECT_EQ(iso_utc(t), "1969-12-31T23:59:58.500000+00:00");
  EXPECT_EQ(unix_millis(t), -1500);
  EXPECT_DOUBLE_EQ(unix_seconds(t), -1.5);
}

TEST(TimeTest, LocalFormatsMatchTheLocalCalendar) {
  SystemTime t = kNoon + microseconds(120345);
  // The local expectations come from the same whole second through the C library, so the test
  // holds in any time zone.
  std::time_t whole = 1797336245;
  std::tm local{};
  localtime_r(&whole, &local);
  char date_time[32];
  std::strftime(date_time, sizeof date_time, "%Y-%m-%dT%H:%M:%S", &local);
  EXPECT_EQ(iso_local(t), std::string(date_time) + ".120345");
  EXPECT_EQ(iso_local(kNoon), date_time);
  std::strftime(date_time, sizeof date_time, "%Y-%m-%d %H:%M:%S", &local);
  // log_timestamp uses a space and a comma with milliseconds, so 120345 µs appear as ",120".
  EXPECT_EQ(log_timestamp(t), std::string(date_time) + ",120");
}

TEST(TimeTest, UnixClock) {
  // The 1999 µs truncate to a single millisecond.
  EXPECT_EQ(unix_millis(kNoon + microseconds(1999)), 1797336245001);
  EXPECT_DOUBLE_EQ(unix_seconds(kNoon + milliseconds(250)), 1797336245.25);
}

}  // namespace
}  // namespace corvantis::core
