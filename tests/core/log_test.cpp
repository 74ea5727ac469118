/*
 * Checks the logging functions by capturing the standard streams with gtest. Leveled records go to
 * standard error with a [backend] prefix, a timestamp and a level name. Plain lines go to standard
 * output or standard error, and lines from concurrent writers must stay whole.
 */
#include "corvantis/core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "corvantis/core/regex.h"
#include "corvantis/core/text.h"

namespace corvantis::core {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

TEST(LogTest, RecordsGoToStandardErrorInTheBackendFormat) {
  CaptureStderr();
  // The Debug record is filtered out, so only three lines plus the empty piece after the last
  // newline are expected.
  log_record(LogLevel::Debug, "hidden");
  log_info("listening on 127.0.0.1:8005");
  log_warning("careful");
  log_record(LogLevel::Critical, "down");
  std::string err = GetCapturedStderr();

  std::vector<std::string> lines = split(err, '\n');
  ASSERT_EQ(lines.size(), 4u) << err;
  EXPECT_EQ(lines.back(), "");
  // The timestamp ends in a comma and milliseconds; group 1 captures the level name and group 2
  // the message.
  const Regex record(R"(\[backend\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|CRITICAL) (.*))");
  const char* expected[][2] = {{"INFO", "listening on 127.0.0.1:8005"}, {"WARNING", "careful"}, {"CRITICAL", "down"}};
  for (int i = 0; i < 3; ++i) {
    auto m = record.full_match_groups(lines[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(m) << lines[static_cast<std::size_t>(i)];
    EXPECT_EQ(m->groups[1], expected[i][0]);
    EXPECT_EQ(m->groups[2], expected[i][1]);
  }
}

TEST(LogTest, PlainLinesGoWhereTheyBelong) {
  CaptureStdout();
  CaptureStderr();
  log_line("[hydrate] loaded from keyring: OPENAI_API_KEY");
  log_stderr_line("[backend] CA bundle pinned to /x");
  EXPECT_EQ(GetCapturedStderr(), "[backend] CA bundle pinned to /x\n");
  EXPECT_EQ(GetCapturedStdout(), "[hydrate] loaded from keyring: OPENAI_API_KEY\n");
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Each line is the 7-character "[test] " prefix followed by 2000 copies of that thread's own
      // letter.
      const std::string line = "[test] " + std::string(2000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) log_line(line);
    });
  for (auto& thread : threads) thread.join();
  std::vector<std::string> lines = split(GetCapturedStdout(), '\n');
  // Drops the empty piece after the final newline.
  lines.pop_back();
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 2007u);
    // 2007 is the 7-character prefix plus 2000 letters; past the prefix, a whole line holds
    // exactly one distinct letter.
    EXPECT_EQ(std::set<char>(line.begin() + 7, line.end()).size(), 1u) << "interleaved line";
  }
}

}  // namespace
}  // namespace corvantis::core
