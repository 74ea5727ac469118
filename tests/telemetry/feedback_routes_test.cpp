// POST /api/feedback through a real server and HTTP client: forwarded to the fake account service when
// signed in, appended owner-only to feedback.jsonl otherwise (offline included), with and without a
// diagnostics bundle; validation; a torn last line and concurrent appends.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "corvantis/core/text.h"
#include "corvantis/telemetry/feedback.h"
#include "telemetry/diagnostics_test_support.h"

namespace corvantis::telemetry {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::TelemetryWorld;

// Splits on '\n' and drops the separator. A missing file gives an empty list, since the first
// getline fails.
std::vector<std::string> feedback_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Permission bits only. A failed stat fails the test non-fatally and returns 0.
unsigned feedback_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The record's keys in their expected order. Both the local line and the body the fake receives
// must have this shape.
const std::vector<std::string> kFeedbackKeys = {"ticket_id",       "ts",
                                                "message",         "contact_email",
                                                "installation_id", "screenshot_b64",
                                                "diagnostics_ticket_id", "diagnostics_url",
                                                "diagnostics_path"};

// Keys in the order items() yields them, for order-sensitive comparisons.
std::vector<std::string> feedback_keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(FeedbackRoutes, AppendedLocallyWhenSignedOut) {
  TelemetryWorld world;
  // A non-ASCII message, a contact address and a screenshot, sent with no session, so the record
  // goes to feedback.jsonl.
  const Json answer = world.expect(
      200, "/api/feedback",
      Json{{"message", "caf\u00e9 is slow"}, {"contact_email", "ada@example.com"}, {"screenshot_b64", "iVBORw0KGgo="}});
  const fs::path file = world.config() / "feedback.jsonl";
  EXPECT_TRUE(answer["ticket_id"].get<std::string>().starts_with("fb-"));
  // 15 characters: "fb-" and twelve more.
  EXPECT_EQ(answer["ticket_id"].get<std::string>().size(), 15u);
  EXPECT_EQ(answer["delivered"], "local");
  EXPECT_EQ(answer["path"], file.string());
  EXPECT_TRUE(answer["diagnostics_ticket_id"].is_null());
  // A local answer carries only these four keys.
  EXPECT_EQ(feedback_keys(answer), (std::vector<std::string>{"ticket_id", "delivered", "diagnostics_ticket_id", "path"}));

  // A second submission appends rather than overwrites, so the file ends with two lines.
  world.expect(200, "/api/feedback", Json{{"message", "second"}});
  const auto lines = feedback_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  const Json first = Json::parse(lines[0]);
  EXPECT_EQ(feedback_keys(first), kFeedbackKeys);
  EXPECT_EQ(first["ticket_id"], answer["ticket_id"]);
  EXPECT_EQ(first["message"], "caf\u00e9 is slow");
  EXPECT_EQ(first["contact_email"], "ada@example.com");
  EXPECT_EQ(first["screenshot_b64"], "iVBORw0KGgo=");
  // The installation id is filled in even without a session.
  EXPECT_TRUE(first["installation_id"].is_string());
  EXPECT_TRUE(first["diagnostics_url"].is_null());
  EXPECT_EQ(Json::parse(lines[1])["message"], "second");
  // The file is created owner-only.
  EXPECT_EQ(feedback_mode(file), 0600u);
  EXPECT_EQ(world.fake().counters().feedback_uploads, 0);
}

TEST(FeedbackRoutes, ForwardedWhenSignedIn) {
  TelemetryWorld world;
  world.sign_in();
  // A null contact_email is accepted and forwarded as null.
  const Json answer = world.expect(200, "/api/feedback", Json{{"message", "great"}, {"contact_email", nullptr}});
  EXPECT_EQ(answer["delivered"], "uploaded");
  EXPECT_TRUE(answer["path"].is_null());
  const auto received = world.fake().feedback();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(feedback_keys(received[0]), kFeedbackKeys);
  EXPECT_EQ(received[0]["ticket_id"], answer["ticket_id"]);
  EXPECT_EQ(received[0]["message"], "great");
  EXPECT_TRUE(received[0]["contact_email"].is_null());
  // A forwarded record leaves no local file.
  EXPECT_FALSE(fs::exists(world.config() / "feedback.jsonl"));
}

TEST(FeedbackRoutes, KeptLocallyWhenOfflineOrRefused) {
  // When offline is true, the environment switch is set. Otherwise the fake fails both the
  // feedback and the diagnostics upload with 500 and an HTML body, which is not JSON.
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "refused");
    TelemetryWorld world;
    world.sign_in();
    if (offline)
      world.env().set("CORVANTIS_OFFLINE", "1");
    else {
      world.fake().fail_next("POST /v1/feedback", 500, "<html>down</html>");
      world.fake().fail_next("POST /v1/diagnostics:upload", 500, "<html>down</html>");
    }
    // The snapshot is taken after sign-in, so the offline check compares only the route's own
    // requests.
    const int requests_before = world.fake().counters().requests;
    // include_diagnostics builds a diagnostics bundle along with the feedback record.
    const Json answer = world.expect(200, "/api/feedback", Json{{"message", "hello"}, {"include_diagnostics", true}});
    EXPECT_EQ(answer["delivered"], "local");
    EXPECT_TRUE(world.fake().feedback().empty());
    EXPECT_TRUE(world.fake().diagnostics_uploads().empty());
    if (offline) {
      EXPECT_EQ(world.fake().counters().requests, requests_before);
    }
    // The diagnostics ticket comes back whether or not its upload worked, and the line says where it is.
    ASSERT_TRUE(answer["diagnostics_ticket_id"].is_string());
    const auto lines = feedback_lines(world.config() / "feedback.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    const Json line = Json::parse(lines[0]);
    EXPECT_EQ(line["diagnostics_ticket_id"], answer["diagnostics_ticket_id"]);
    // The bundle stays at <diagnostics ticket>.zip, and the feedback line's diagnostics_path
    // points at it.
    const fs::path bundle = world.config() / "diagnostics" / (answer["diagnostics_ticket_id"].get<std::string>() + ".zip");
    EXPECT_EQ(line["diagnostics_path"], bundle.string());
    EXPECT_TRUE(fs::exists(bundle));
  }
}

TEST(FeedbackRoutes, WithDiagnosticsUploadedUnderTheFeedbackTicket) {
  TelemetryWorld world;
  // One usage line, so the bundle has something to hold.
  std::ofstream(world.config() / "usage.ndjson") << "{\"action\":\"a\"}\n";
  world.sign_in();
  const Json answer = world.expect(200, "/api/feedback", Json{{"message", "see logs"}, {"include_diagnostics", true}});
  EXPECT_EQ(answer["delivered"], "uploaded");
  const auto bundles = world.fake().diagnostics_uploads();
  ASSERT_EQ(bundles.size(), 1u);
  // The bundle's note is the feedback ticket, which links the two records on the service side.
  EXPECT_EQ(bundles[0]["note"], answer["ticket_id"]);
  EXPECT_EQ(bundles[0]["ticket_id"], answer["diagnostics_ticket_id"]);
  const auto received = world.fake().feedback();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["diagnostics_ticket_id"], answer["diagnostics_ticket_id"]);
  // The forwarded record points at the bundle's URL on the service and has no local path.
  EXPECT_EQ(received[0]["diagnostics_url"],
            world.fake().base_url() + "/v1/diagnostics/" + answer["diagnostics_ticket_id"].get<std::string>());
  EXPECT_TRUE(received[0]["diagnostics_path"].is_null());
}

TEST(FeedbackRoutes, Validation) {
  TelemetryWorld world;
  // A message of only whitespace passes the schema but is refused with 400 and a plain detail
  // string. This differs from the 422 schema errors below.
  EXPECT_EQ(world.expect(400, "/api/feedback", Json{{"message", " \t\n "}}), (Json{{"detail", "empty_message"}}));
  struct Invalid {
    Json body;
    const char* type;
  };
  // The schema failures are: a missing message, an empty one, 10001 characters (one past the
  // limit), a number, and a non-boolean include_diagnostics. Each is answered 422 with the broken
  // rule's type first in detail.
  for (const Invalid& c : std::vector<Invalid>{{Json::object(), "missing"},
                                               {Json{{"message", ""}}, "string_too_short"},
                                               {Json{{"message", std::string(10001, 'a')}}, "string_too_long"},
                                               {Json{{"message", 5}}, "string_type"},
                                               {Json{{"message", "x"}, {"include_diagnostics", "maybe"}}, "bool_parsing"}}) {
    const Json detail = world.expect(422, "/api/feedback", c.body)["detail"];
    ASSERT_TRUE(detail.is_array() && !detail.empty()) << c.body;
    EXPECT_EQ(detail[0]["type"], c.type) << c.body;
  }
  // None of the refused requests wrote a line.
  EXPECT_FALSE(fs::exists(world.config() / "feedback.jsonl"));
  // The limit counts characters, not bytes.
  std::string accented;
  // 10000 two-byte characters make 20000 bytes, which is still accepted.
  for (int i = 0; i < 10000; ++i) accented += "\u00e9";
  EXPECT_EQ(world.expect(200, "/api/feedback", Json{{"message", accented}})["delivered"], "local");
}

TEST(FeedbackFile, TornLastLineIsEndedAndModeTightened) {
  testing::TempDir dir;
  const fs::path file = dir / "feedback.jsonl";
  // A whole first line, then a second line with no line feed, as an interrupted write would leave,
  // at mode 0644.
  std::ofstream(file, std::ios::binary) << "{\"ticket_id\":\"fb-old\"}\n{\"ticket_id\":\"fb-torn\",\"mess";
  fs::permissions(file, fs::perms(0644));
  append_feedback_line(file, Json{{"ticket_id", "fb-new"}});
  const auto lines = feedback_lines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"ticket_id\":\"fb-torn\",\"mess");
  EXPECT_EQ(lines[2], "{\"ticket_id\":\"fb-new\"}");
  EXPECT_EQ(feedback_mode(file), 0600u);

  // The parent directory does not exist yet. The append creates the file, and it ends up 0600.
  const fs::path fresh = dir / "sub" / "feedback.jsonl";
  append_feedback_line(fresh, Json{{"ticket_id", "fb-1"}});
  EXPECT_EQ(feedback_mode(fresh), 0600u);
}

TEST(FeedbackFile, ConcurrentAppendsStayWholeLines) {
  testing::TempDir dir;
  const fs::path file = dir / "feedback.jsonl";
  // Each line carries a 64 KiB message, so a write split between threads would show up as a line
  // that fails to parse.
  const std::string big(64 * 1024, 'm');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // 8 threads times 25 appends gives the 200 lines expected below.
      for (int i = 0; i < 25; ++i) append_feedback_line(file, Json{{"t", t}, {"i", i}, {"message", big}});
    });
  for (auto& thread : threads) thread.join();
  const auto lines = feedback_lines(file);
  ASSERT_EQ(lines.size(), 200u);
  // Every line must parse and carry the whole message.
  for (const auto& line : lines) {
    const Json parsed = core::parse_json_or_discarded(line);
    ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 80);
    EXPECT_EQ(parsed["message"], big);
  }
}

}  // namespace
}  // namespace corvantis::telemetry
