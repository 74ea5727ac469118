/*
 * Checks the event log's choices of directory and file name, the fields of each appended NDJSON
 * record, how tail reads records back past damaged lines, and that a failed write comes back as a
 * false result rather than an exception.
 */
#include "corvantis/agent/event_log.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_env.h"
#include "corvantis/core/files.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

using core::Json;
using corvantis::testing::TempDir;

TEST(EventLog, ChoosesItsDirectoryFromTheProjectRoot) {
  corvantis::testing::ScopedEnv env;
  TempDir home, bare, bmad;
  // Only bmad gets a _bmad-output directory, so its log nests under that directory, while bare
  // falls back to .corvantis/_events.
  std::filesystem::create_directories(bmad.path() / "_bmad-output");
  env.set("HOME", home.path().string());
  EXPECT_EQ(events_dir(bmad.path().string()), bmad.path() / "_bmad-output" / "_events");
  EXPECT_EQ(events_dir(bare.path().string()), bare.path() / ".corvantis" / "_events");
  // With no project root, the log goes to HOME/.corvantis/events, spelled without the underscore.
  EXPECT_EQ(events_dir(std::nullopt), home.path() / ".corvantis" / "events");
  // When HOME is empty, the current directory takes its place.
  env.set("HOME", "");
  EXPECT_EQ(events_dir(std::nullopt), std::filesystem::path(".") / ".corvantis" / "events");

  // Each slash or backslash in the thread id becomes an underscore, so feature/login gives
  // feature_login.ndjson, and an empty id gives default.ndjson.
  EXPECT_EQ(EventLog(bmad.path().string(), "feature/login", nullptr).path().filename(), "feature_login.ndjson");
  EXPECT_EQ(EventLog(bmad.path().string(), "a\\b", nullptr).path().filename(), "a_b.ndjson");
  EXPECT_EQ(EventLog(bmad.path().string(), "", nullptr).path().filename(), "default.ndjson");
}

TEST(EventLog, AppendsRecordsWithTheUserWhenKnown) {
  TempDir root;
  int calls = 0;
  // The second append makes the second identity lookup, which throws, so only that record must be
  // written without a user.
  EventLog log(root.path().string(), "t", [&calls]() -> std::optional<Json> {
    if (++calls == 2) throw std::runtime_error("identity down");
    return Json{{"user_id", "local-dev"}, {"display_name", "Jürgen"}};
  });
  ASSERT_TRUE(log.append("token", Json{{"text", "hé"}, {"node", "agent"}}));
  // A plain string passed as data is stored as {"text": ...}.
  ASSERT_TRUE(log.append("error", "hello"));
  const auto records = log.tail();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["event"], "token");
  EXPECT_TRUE(records[0]["ts"].is_number_float());
  EXPECT_EQ(records[0]["user"]["display_name"], "Jürgen");
  EXPECT_EQ(records[1]["data"], (Json{{"text", "hello"}}));
  EXPECT_FALSE(records[1].contains("user")) << "a failing identity lookup only leaves the user out";
  const std::string text = core::read_file(log.path());
  // The raw file shows the non-ASCII name unescaped.
  EXPECT_NE(text.find("Jürgen"), std::string::npos) << "non-ASCII is written as it is";
}

TEST(EventLog, TailSkipsDamagedLinesWithoutReplacingThem) {
  TempDir root;
  EventLog log(root.path().string(), "t", nullptr);
  for (int i = 0; i < 4; ++i) log.append("token", Json{{"i", i}});
  {
    std::ofstream out(log.path(), std::ios::app);
    // This line is cut off inside a string but still ends with a newline, so it sits between
    // record 3 and done.
    out << "{\"event\": \"cut sh\n";
  }
  log.append("done", Json{{"thread_id", "t"}});
  // tail(3) takes the last three lines (record 3, the damaged line and done), drops the damaged
  // one and does not reach back for record 2, so two records remain.
  const auto last = log.tail(3);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0]["data"]["i"], 3);
  EXPECT_EQ(last[1]["event"], "done");
  // A thread with no log file yet tails to an empty list.
  EXPECT_TRUE(EventLog(root.path().string(), "missing", nullptr).tail().empty());
}

TEST(EventLog, AFailedWriteIsReportedNotRaised) {
  TempDir root;
  // A regular file named .corvantis stands where the log's directory would be created.
  corvantis::testing::write_text(root.path() / ".corvantis", "a file where the directory should be");
  EventLog log(root.path().string(), "t", nullptr);
  EXPECT_FALSE(log.append("token", Json{{"text", "x"}}));
  EXPECT_FALSE(log.last_ok());
}

}  // namespace
}  // namespace corvantis::agent
