// POST /api/diagnostics/send through a real server and HTTP client: the upload to the fake account
// service read back from what it received, every local fallback (with the owner-only modes), an
// archive above the upload limit, and request validation.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "corvantis/core/regex.h"
#include "corvantis/core/ids.h"
#include "corvantis/core/text.h"
#include "corvantis/telemetry/diagnostics.h"
#include "telemetry/diagnostics_test_support.h"

namespace corvantis::telemetry {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::TelemetryWorld;

// Three usage-log lines. The second has a "session" key in its scope, which the archive must show
// as "<redacted>". The tests count on exactly three lines when they check line_count and
// usage_lines_total.
const std::string kDiagThreeLines =
    "{\"action\":\"project.create\",\"scope\":{\"name\":\"a\"}}\n"
    "{\"action\":\"deploy.run\",\"scope\":{\"target\":\"prod\",\"session\":\"s-1\"}}\n"
    "{\"action\":\"tracker.push\",\"scope\":{\"item_count\":3}}\n";

// Truncates and rewrites usage.ndjson under the world's configuration directory in binary mode, so
// the text lands byte for byte. The temporary stream closes at the end of the statement, before
// any request reads the file.
void diag_write_log(const TelemetryWorld& world, const std::string& text) {
  std::ofstream(world.config() / "usage.ndjson", std::ios::binary | std::ios::trunc) << text;
}

// Returns only the permission bits of the path. A failed stat is reported as a non-fatal failure,
// and the zero-initialised struct then yields 0.
unsigned diag_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Needs both checks: the value starts with the prefix, and it has the shape of lowercase letters,
// a dash and twelve lowercase hex digits. The regex is compiled once, on the first call. So
// "diag-" plus twelve hex digits passes, while an "fb-" ticket fails for prefix "diag-".
bool diag_is_ticket(const Json& value, const char* prefix) {
  static const core::Regex shape("^[a-z]+-[0-9a-f]{12}$");
  return value.is_string() && value.get<std::string>().starts_with(prefix) && shape.contains(value.get<std::string>());
}

TEST(DiagnosticsRoutes, UploadedWhenSignedIn) {
  TelemetryWorld world;
  diag_write_log(world, kDiagThreeLines);
  world.sign_in();
  // Asks for the last 2 of the 3 logged lines, so the bundle and line_count should both reflect 2.
  const Json answer = world.expect(200, "/api/diagnostics/send", Json{{"tail_lines", 2}, {"note", "it hangs"}});

  EXPECT_TRUE(diag_is_ticket(answer["ticket_id"], "diag-")) << answer;
  const std::string ticket = answer["ticket_id"];
  EXPECT_EQ(answer["delivered"], "uploaded");
  EXPECT_EQ(answer["line_count"], 2);
  EXPECT_TRUE(answer["path"].is_null());
  // The URL is built from the fake's base URL and the ticket the server returned, so the route and
  // the fake must agree on the path.
  EXPECT_EQ(answer["upload_url"], world.fake().base_url() + "/v1/diagnostics/" + ticket);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  // Compares the keys in the order items() yields them, not just as a set.
  EXPECT_EQ(keys, (std::vector<std::string>{"ticket_id", "bytes", "line_count", "delivered", "path", "upload_url"}));

  const auto uploads = world.fake().diagnostics_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["ticket_id"], ticket);
  EXPECT_EQ(uploads[0]["note"], "it hangs");
  EXPECT_EQ(uploads[0]["manifest"]["usage_lines_included"], 2);
  EXPECT_EQ(uploads[0]["manifest"]["usage_lines_total"], 3);
  // The fake stores the archive as base64. A failed decode leaves the optional empty, and the next
  // ASSERT stops the test.
  const auto payload = core::base64_decode(uploads[0]["payload_b64"].get<std::string>());
  ASSERT_TRUE(payload);
  // bytes is the size of the decoded archive, not of its base64 text.
  EXPECT_EQ(answer["bytes"], static_cast<long long>(payload->size()));
  const auto entries = test::read_zip_bytes(*payload);
  ASSERT_EQ(entries.size(), 3u);
  // Entry 1 is the usage tail: only the last two lines, with the session value replaced and each
  // line keeping its line feed.
  EXPECT_EQ(entries[1].data,
            "{\"action\":\"deploy.run\",\"scope\":{\"target\":\"prod\",\"session\":\"<redacted>\"}}\n"
            "{\"action\":\"tracker.push\",\"scope\":{\"item_count\":3}}\n");
  // Entry 0 is the manifest and must equal the one sent beside the payload.
  EXPECT_EQ(Json::parse(entries[0].data), uploads[0]["manifest"]);

  // An uploaded bundle is not kept.
  EXPECT_TRUE(fs::is_empty(world.config() / "diagnostics"));
}

TEST(DiagnosticsRoutes, KeptLocallyWheneverTheUploadCannotHappen) {
  // setup runs after the log is written and before the request. upload_requests is the number of
  // upload calls the fake should count.
  struct Case {
    const char* name;
    std::function<void(TelemetryWorld&)> setup;
    int upload_requests;  // requests that reached the fake's upload route
  };
  const std::vector<Case> cases = {
      {"signed out", [](TelemetryWorld&) {}, 0},
      {"no account-service address",
       [](TelemetryWorld& w) {
         w.sign_in();
         // An address made only of spaces counts as no address, so no upload is attempted.
         w.env().set("CORVANTIS_LICENSE_BASE_URL", "   ");
       },
       0},
      {"offline switch",
       [](TelemetryWorld& w) {
         w.sign_in();
         // "Enabled" switches offline mode on. The check at the end of the loop asserts that no
         // request at all reached the fake.
         w.env().set("CORVANTIS_OFFLINE", "Enabled");
       },
       0},
      {"service answers 503",
       [](TelemetryWorld& w) {
         w.sign_in();
         // The fake answers the next upload with this status. One upload request is counted and
         // nothing is stored.
         w.fake().fail_next("POST /v1/diagnostics:upload", 503, "{\"error\":\"busy\"}");
       },
       1},
      {"service answers 401",
       [](TelemetryWorld& w) {
         w.sign_in();
         w.fake().fail_next("POST /v1/diagnostics:upload", 401, "{\"error\":\"invalid_token\"}");
       },
       1},
      {"service unreachable",
       [](TelemetryWorld& w) {
         w.sign_in();
         // The fake is unreachable, so it counts no upload request.
         w.fake().set_offline(true);
       },
       0},
  };
  // Each case gets a fresh world with a new config directory and fake, so files and counters
  // cannot carry over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TelemetryWorld world;
    diag_write_log(world, kDiagThreeLines);
    c.setup(world);
    // The snapshot is taken after setup, because sign_in itself sends requests. Only the change
    // matters in the offline case.
    const int requests_before = world.fake().counters().requests;
    const Json answer = world.expect(200, "/api/diagnostics/send", Json::object());

    EXPECT_TRUE(diag_is_ticket(answer["ticket_id"], "diag-")) << answer;
    EXPECT_EQ(answer["delivered"], "local");
    // With no tail_lines in the body, all 3 lines are kept; the default of 500 is shown in the
    // range test.
    EXPECT_EQ(answer["line_count"], 3);
    EXPECT_TRUE(answer["upload_url"].is_null());
    // A local bundle is named after its ticket, as <ticket>.zip in the diagnostics directory.
    const fs::path expected = world.config() / "diagnostics" / (answer["ticket_id"].get<std::string>() + ".zip");
    EXPECT_EQ(answer["path"], expected.string());
    ASSERT_TRUE(fs::exists(expected));
    EXPECT_EQ(answer["bytes"], static_cast<long long>(fs::file_size(expected)));
    // The directory is owner-only at 0700 and the archive is 0600.
    EXPECT_EQ(diag_mode(world.config() / "diagnostics"), 0700u);
    EXPECT_EQ(diag_mode(expected), 0600u);
    EXPECT_EQ(test::read_zip(expected).size(), 3u);
    EXPECT_TRUE(world.fake().diagnostics_uploads().empty());
    EXPECT_EQ(world.fake().counters().diagnostics_uploads, c.upload_requests);
    if (std::string(c.name) == "offline switch") {
      EXPECT_EQ(world.fake().counters().requests, requests_before);
    }
  }
}

// Incompressible lines of about 16 MB: the archive is above the upload limit, so it stays on disk
// and nothing is sent, although the user is signed in.
TEST(DiagnosticsRoutes, ArchiveAboveTheUploadLimitIsKeptLocally) {
  TelemetryWorld world;
  // 12 MiB of random bytes base64-encode to 16 MiB of text, 4 characters per 3 bytes. Such text
  // barely compresses, so the archive ends up above kMaxDiagnosticsUploadBytes.
  const std::string noise = core::base64_encode(core::random_bytes(12 * 1024 * 1024));
  std::string log;
  // Cuts the text into 1000-character lines: 16,777,216 characters give 16,777 full lines and one
  // short one.
  for (std::size_t at = 0; at < noise.size(); at += 1000) log += noise.substr(at, 1000) + "\n";
  diag_write_log(world, log);
  world.sign_in();
  // tail_lines 0 keeps every line.
  const Json answer = world.expect(200, "/api/diagnostics/send", Json{{"tail_lines", 0}});
  EXPECT_EQ(answer["delivered"], "local");
  EXPECT_GT(answer["bytes"].get<long long>(), static_cast<long long>(kMaxDiagnosticsUploadBytes));
  EXPECT_TRUE(fs::exists(answer["path"].get<std::string>()));
  EXPECT_EQ(world.fake().counters().diagnostics_uploads, 0);
}

TEST(DiagnosticsRoutes, TailLinesRangeAndDefault) {
  TelemetryWorld world;
  std::string log;
  // 600 lines, {"n":0} through {"n":599}, which is more than the default tail of 500.
  for (int i = 0; i < 600; ++i) log += "{\"n\":" + std::to_string(i) + "}\n";
  diag_write_log(world, log);

  struct Case {
    Json body;
    long long line_count;
  };
  // No tail_lines gives 500. 0 gives all 600. 5000, the highest accepted value, is capped by the
  // 600 lines present. The string "7" is parsed as 7, and a null note is accepted.
  for (const Case& c : std::vector<Case>{{Json::object(), 500}, {Json{{"tail_lines", 0}}, 600},
                                         {Json{{"tail_lines", 5000}}, 600}, {Json{{"tail_lines", "7"}}, 7},
                                         {Json{{"tail_lines", 1}, {"note", nullptr}}, 1}})
    EXPECT_EQ(world.expect(200, "/api/diagnostics/send", c.body)["line_count"], c.line_count) << c.body;

  struct Invalid {
    Json body;
    const char* type;
  };
  // Each body is answered 422, and the first detail type names the broken rule: 5001 is above the
  // maximum, -1 below the minimum, "many" is not an integer, and note gets a number instead of a
  // string.
  for (const Invalid& c : std::vector<Invalid>{{Json{{"tail_lines", 5001}}, "less_than_equal"},
                                               {Json{{"tail_lines", -1}}, "greater_than_equal"},
                                               {Json{{"tail_lines", "many"}}, "int_parsing"},
                                               {Json{{"note", 5}}, "string_type"}}) {
    const Json detail = world.expect(422, "/api/diagnostics/send", c.body)["detail"];
    ASSERT_TRUE(detail.is_array() && !detail.empty()) << c.body;
    EXPECT_EQ(detail[0]["type"], c.type) << c.body;
  }
  // Rejected requests build nothing.
  std::size_t archives = 0;
  // The world was never signed in, so each of the five accepted requests kept a .zip locally. The
  // four rejected ones added none.
  for (const auto& entry : fs::directory_iterator(world.config() / "diagnostics")) archives += entry.path().extension() == ".zip";
  EXPECT_EQ(archives, 5u);
}

}  // namespace
}  // namespace corvantis::telemetry
