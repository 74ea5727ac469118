// Streamed project creation against the recording tool.
#include <atomic>
#include <thread>

#include "adapter_fixture.h"

namespace corvantis::framework {
namespace {

// Test sink that records every event with its data and always returns true, so the stream runs to
// the end.
struct Collected {
  std::vector<std::pair<std::string, Json>> events;
  CreateStreamSink sink() {
    return [this](const std::string& event, const Json& data) {
      events.emplace_back(event, data);
      return true;
    };
  }
};

TEST_F(RecordedAdapterTest, StreamRelaysNonEmptyLinesAndParsesTheLastJsonLine) {
  env_.unset("BMAD_SECRETS_PROVIDER");
  // Standard output holds a progress line, a blank line and a JSON row; standard error holds one
  // line with an invalid byte; the exit code is 0.
  tool_.reply_default({"progress one\n\n{\"slug\": \"demo\"}\n", "warn \xff\n", 0});
  Collected c;
  adapter_.create_project_stream({.path = "/p x", .name = "N"}, c.sink());
  auto calls = tool_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The minimal preset and --json are added by default, and the path with a space stays one
  // argument.
  EXPECT_EQ(calls[0].argv, (Args{"init", "/p x", "-n", "N", "-p", "minimal", "--json"}));
  // The child runs with CI set and colour turned off, and BMAD_SECRETS_PROVIDER is not passed to
  // it.
  EXPECT_EQ(calls[0].env["CI"], "1");
  EXPECT_EQ(calls[0].env["FORCE_COLOR"], "0");
  EXPECT_EQ(calls[0].env["NO_COLOR"], "1");
  EXPECT_FALSE(calls[0].env.count("BMAD_SECRETS_PROVIDER"));

  // The events are one "starting" log with the shell-quoted command, one log per non-empty line
  // from either pipe, and a final "done". Here that is 1 + 3 + 1: the blank line is skipped.
  ASSERT_GE(c.events.size(), 4u);
  EXPECT_EQ(c.events[0].first, "log");
  EXPECT_EQ(c.events[0].second, "starting: " + tool_.path() + " init '/p x' -n N -p minimal --json");
  // Standard error joins the stream; the order between the two pipes is not fixed.
  std::vector<Json> lines;
  for (std::size_t i = 1; i + 1 < c.events.size(); ++i) {
    EXPECT_EQ(c.events[i].first, "log");
    lines.push_back(c.events[i].second);
  }
  EXPECT_EQ(lines.size(), 3u);
  // The invalid byte 0xFF comes through replaced by the Unicode replacement character.
  EXPECT_NE(std::find(lines.begin(), lines.end(), Json("warn \xef\xbf\xbd")), lines.end());
  const auto& done = c.events.back();
  EXPECT_EQ(done.first, "done");
  EXPECT_EQ(done.second["project"], (Json{{"slug", "demo"}}));
  // "done" carries the last JSON line, parsed, as the project, and all relayed lines joined by
  // newlines as the log.
  EXPECT_EQ(core::split(done.second["log"].get<std::string>(), '\n').size(), 3u);
}

TEST_F(RecordedAdapterTest, StreamEndsWithTheExitCodeOrANullProject) {
  // On a non-zero exit, "done" carries an error with the exit code instead of a project, and the
  // truncated JSON is only logged.
  tool_.reply_default({"half\n{\"a\": \n", "", 2});
  Collected failed;
  adapter_.create_project_stream({.path = "/p", .name = "N"}, failed.sink());
  EXPECT_EQ(failed.events.back().second,
            (Json{{"error", "bmad init exited with code 2"}, {"log", "half\n{\"a\": "}}));

  // The run exits 0, but neither line is a JSON object, because "[\"list\"]x" does not parse. So
  // the project is null and the log holds the lines without their final newline.
  tool_.reply_default({"only words\n[\"list\"]x\n", "", 0});
  Collected no_json;
  adapter_.create_project_stream({.path = "/p", .name = "N"}, no_json.sink());
  EXPECT_EQ(no_json.events.back().second, (Json{{"project", nullptr}, {"log", "only words\n[\"list\"]x"}}));
}

TEST_F(RecordedAdapterTest, AConsumerThatLeavesKillsTheTool) {
  // The tool would sleep for minutes after its first line; the test only ends if it is killed.
  tool_.reply_default({"first\n", "", 0, 600});
  std::vector<std::string> seen;
  // The sink returns false on "first", which stops the stream after the "starting" log and that
  // line, and no "done" follows.
  adapter_.create_project_stream({.path = "/p", .name = "N"}, [&](const std::string& event, const Json& data) {
    seen.push_back(event);
    return data != "first";
  });
  EXPECT_EQ(seen, (Args{"log", "log"}));

  // Cancels from a second thread through the stop token once "first" has been relayed. The call
  // must then return without sending "done".
  std::stop_source stop;
  std::atomic<bool> saw_first{false};
  std::thread canceller([&] {
    while (!saw_first) std::this_thread::yield();
    stop.request_stop();
  });
  std::vector<std::string> cancelled;
  adapter_.create_project_stream(
      {.path = "/p", .name = "N"},
      [&](const std::string& event, const Json& data) {
        cancelled.push_back(event);
        if (data == "first") saw_first = true;
        return true;
      },
      stop.get_token());
  canceller.join();
  EXPECT_EQ(std::count(cancelled.begin(), cancelled.end(), "done"), 0);
}

// The "starting" log is sent before the spawn fails. Then BmadStartError escapes and no "done"
// follows.
TEST(BmadStreamStart, AToolThatCannotStartEndsWithoutDone) {
  BmadAdapter adapter(BmadLocation{"/nonexistent/bmad", std::nullopt});
  std::vector<std::string> events;
  EXPECT_THROW(adapter.create_project_stream({.path = "/p", .name = "N"},
                                             [&](const std::string& e, const Json&) {
                                               events.push_back(e);
                                               return true;
                                             }),
               BmadStartError);
  EXPECT_EQ(events, (Args{"log"}));
}

}  // namespace
}  // namespace corvantis::framework
