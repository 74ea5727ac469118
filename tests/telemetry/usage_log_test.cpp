/*
 * Checks the local usage log: the redactor that hides values under secret-looking keys and cuts
 * long text, and record(), which appends one compact ASCII JSON line per event. Tests cover the
 * line's field order and timestamp shape, and owner-only mode, including narrowing an existing
 * file. They also cover closing a torn last line, concurrent appends, a sink that cannot be
 * written, and the activity sink that stamps user and installation. The fixture points the config
 * directory at a temporary path and resets the installation id cache, sink override and failure
 * report, so each test starts fresh.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/scoped_env.h"
#include "corvantis/account/identity.h"
#include "corvantis/account/installation.h"
#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "corvantis/telemetry/redact.h"
#include "corvantis/telemetry/usage_log.h"
#include "fakes/test_support.h"

namespace corvantis::telemetry {
namespace {

using core::Json;

// Splits on '\n' by hand, so a final line without a line feed is still returned and a trailing
// line feed adds no empty entry. For example, "a\nb" gives {"a","b"} and "a\n" gives {"a"}.
std::vector<std::string> usage_log_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  const std::string text = core::read_file(path);
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(text.substr(from, nl - from));
  }
  if (from != text.size()) lines.push_back(text.substr(from));  // a last line without its line feed
  return lines;
}

class UsageLogTest : public ::testing::Test {
 protected:
  // The app version is cleared so the "dev" default shows. The failure report is reset so its
  // single message can appear again in this test.
  UsageLogTest() {
    env_.set("CORVANTIS_CONFIG_DIR", (dir_.path() / "config").string());
    env_.unset("CORVANTIS_APP_VERSION");
    account::reset_installation_id_cache();
    set_sink_path_for_testing(std::nullopt);
    reset_sink_failure_report_for_testing();
  }
  // Clears the identity a test set, so it cannot reach later tests in the same process.
  ~UsageLogTest() override {
    set_sink_path_for_testing(std::nullopt);
    account::set_identity(nullptr);
    account::reset_installation_id_cache();
  }
  // The path record() should use by default: usage.ndjson in the configured directory.
  std::filesystem::path log() const { return dir_.path() / "config" / "usage.ndjson"; }

  corvantis::testing::TempDir dir_;
  corvantis::testing::ScopedEnv env_;
};

TEST(UsageRedactor, SecretLookingKeys) {
  struct Case {
    const char* key;
    bool secret;
  };
  // The cases pin the boundaries. "input_tokens" and "tokens" count, but "tokens_in" and
  // "tokenizer" do not. "key" and "key_count" do not, but "api_key" and "private-key" do. "pat"
  // counts, but "patch" does not. Case and '-' versus '_' make no difference, and the empty key is
  // not secret.
  const Case cases[] = {
      {"GITHUB_TOKEN", true},  {"input_tokens", true}, {"session", true},        {"tokens", true},
      {"api_key", true},       {"API-KEY", true},      {"apikey", true},         {"my_password", true},
      {"passwords", true},     {"client_secret", true}, {"private-key", true},   {"refresh_token", true},
      {"jwt", true},           {"x_auth", true},       {"bearer", true},         {"pat", true},
      {"personal_access_token", true}, {"cookie", true},
      {"tokens_in", false},    {"keyword", false},     {"key", false},           {"key_count", false},
      {"KIND", false},         {"key_path", false},    {"patch", false},         {"tokenizer", false},
      {"project_id", false},   {"sessions_count", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_key(c.key), c.secret) << c.key;
}

TEST(UsageRedactor, ScopesAreWalkedAndRedacted) {
  struct Case {
    const char* name;
    Json scope;
    Json expected;
  };
  // Null becomes an empty object, and a non-object scope is wrapped as {"value": scope}. Secret
  // keys are redacted at any depth, inside arrays too. Redaction goes by key, so a number or an
  // object under a secret key is replaced whole.
  const Case cases[] = {
      {"null", Json(nullptr), Json::object()},
      {"empty", Json::object(), Json::object()},
      {"top-level and nested and in lists",
       Json{{"GITHUB_TOKEN", "ghp_x"},
            {"nested", {{"api_key", "k"}, {"count", 3}}},
            {"items", Json::array({Json{{"password", "p"}, {"name", "a"}}, Json{{"password", "q"}}})}},
       Json{{"GITHUB_TOKEN", "<redacted>"},
            {"nested", {{"api_key", "<redacted>"}, {"count", 3}}},
            {"items", Json::array({Json{{"password", "<redacted>"}, {"name", "a"}}, Json{{"password", "<redacted>"}}})}}},
      {"allowlist and scalars pass",
       Json{{"key_count", 2}, {"tokens", 9}, {"ok", true}, {"ratio", 0.5}, {"none", nullptr}},
       Json{{"key_count", 2}, {"tokens", "<redacted>"}, {"ok", true}, {"ratio", 0.5}, {"none", nullptr}}},
      {"a secret key holding an object is redacted whole",
       Json{{"session", {{"id", "s"}}}}, Json{{"session", "<redacted>"}}},
      {"not an object", Json::array({1, "a"}), Json{{"value", Json::array({1, "a"})}}},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_scope(c.scope), c.expected) << c.name;
}

TEST(UsageRedactor, LongTextIsCutAtACharacterBoundary) {
  // Appended after a cut: an ellipsis character followed by "[truncated]".
  const std::string marker = "\u2026[truncated]";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  std::string e_acute;
  for (int i = 0; i < 2000; ++i) e_acute += "\u00e9";
  std::string e_acute_1024;
  for (int i = 0; i < 1024; ++i) e_acute_1024 += "\u00e9";
  // The limit is 1024 characters, not bytes. 2000 'a' keep 1024 plus the marker, and exactly 1024
  // is untouched. 2000 'é' keep 1024, which is 2048 bytes. After 1023 'c', the first four-byte
  // emoji is character 1024 and is kept whole, and only the second emoji is dropped.
  const Case cases[] = {
      {"ascii 2000", std::string(2000, 'a'), std::string(1024, 'a') + marker},
      {"exactly 1024", std::string(1024, 'b'), std::string(1024, 'b')},
      {"two-byte characters", e_acute, e_acute_1024 + marker},
      // 1024 characters but 2048 bytes: within the limit, unchanged.
      {"1024 two-byte characters", e_acute_1024, e_acute_1024},
      {"emoji after 1023 ascii", std::string(1023, 'c') + "\U0001F600\U0001F600",
       std::string(1023, 'c') + "\U0001F600" + marker},
  };
  for (const auto& c : cases) {
    // The same text at top level and inside an object in a list, showing the cut is applied at
    // every depth of the walk.
    const Json out = redact_scope(Json{{"text", c.text}, {"nested", {Json{{"t", c.text}}}}});
    EXPECT_EQ(out["text"], c.expected) << c.name;
    EXPECT_EQ(out["nested"][0]["t"], c.expected) << c.name;
    // Each cut leaves valid UTF-8.
    EXPECT_TRUE(core::is_valid_utf8(out["text"].get<std::string>())) << c.name;
  }
}

TEST_F(UsageLogTest, RecordWritesOneOrderedAsciiLineOwnerOnly) {
  env_.set("CORVANTIS_APP_VERSION", "1.2.3");
  // A non-ASCII name and a secret-looking key, with user, email and installation given explicitly.
  const auto event = record("project.create", {.scope = Json{{"name", "Caf\u00e9"}, {"api_token", "t0p"}},
                                               .user_id = "u1",
                                               .user_email = "ana@example.com",
                                               .installation_id = "inst-1"});
  const auto lines = usage_log_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.find("\u00e9"), std::string::npos) << "non-ASCII must be escaped: " << line;
  EXPECT_NE(line.find("Caf\\u00e9"), std::string::npos) << line;
  EXPECT_EQ(line.find(' '), std::string::npos) << "compact separators: " << line;
  const Json parsed = Json::parse(line);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  // Field order is fixed, with scope last.
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "action", "ok", "user_id", "user_email", "installation_id",
                                            "app_version", "os", "scope"}));
  EXPECT_EQ(parsed["scope"], (Json{{"name", "Caf\u00e9"}, {"api_token", "<redacted>"}}));
  EXPECT_EQ(parsed["app_version"], "1.2.3");
  EXPECT_EQ(parsed["user_email"], "ana@example.com");
  // The returned event serialises to the same object that was written.
  EXPECT_EQ(parsed, event.to_json());
  // "2026-12-16T14:05:06.123456+00:00": always six fraction digits.
  const std::string ts = parsed["ts"];
  // 32 characters: 19 for the date and the time to the second, a point, six fraction digits, then
  // "+00:00" starting at position 26.
  ASSERT_EQ(ts.size(), 32u) << ts;
  EXPECT_EQ(ts.substr(19, 1), ".");
  EXPECT_EQ(ts.substr(26), "+00:00");

  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UsageLogTest, DefaultsWithoutScopeOrVersion) {
  record("deploy.run");
  const auto lines = usage_log_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  const Json parsed = Json::parse(lines[0]);
  EXPECT_EQ(parsed["scope"], Json::object());
  // Without CORVANTIS_APP_VERSION the version is "dev". ok defaults to true, user_id to an empty
  // string, and scope to an empty object.
  EXPECT_EQ(parsed["app_version"], "dev");
  EXPECT_EQ(parsed["ok"], true);
  EXPECT_EQ(parsed["user_id"], "");
}

TEST_F(UsageLogTest, AnExistingWideOpenLogIsTightened) {
  // An existing empty log at 0644 must come out at 0600 after one append.
  corvantis::testing::write_text(log(), "");
  ASSERT_EQ(::chmod(log().c_str(), 0644), 0);
  record("deploy.run");
  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UsageLogTest, ATornLastLineIsClosedBeforeTheNextEntry) {
  const std::string torn = R"({"ts":"2026-01-01T00:00:00.000000+00:00","action":"deploy.ru)";
  // A whole first line, then a torn one with no line feed.
  corvantis::testing::write_text(log(), R"({"action":"earlier"})" "\n" + torn);
  record("tracker.push", {.scope = Json{{"item_count", 3}}});
  record("deploy.run");
  const auto lines = usage_log_lines(log());
  // The torn text is kept as its own line, each new event follows on its own line, and the file
  // ends with a line feed.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], torn);
  EXPECT_EQ(Json::parse(lines[2])["action"], "tracker.push");
  EXPECT_EQ(Json::parse(lines[3])["action"], "deploy.run");
  EXPECT_EQ(core::read_file(log()).back(), '\n');
}

TEST_F(UsageLogTest, ConcurrentAppendsNeverTearALine) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  // Lines of different lengths, some past a pipe buffer, so a torn or interleaved write would show.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The pad runs from 0 to 4200 bytes, (i % 7) * 700, so line lengths vary.
        record("project.create", {.scope = Json{{"thread", t}, {"i", i}, {"pad", std::string((i % 7) * 700, 'x')}}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = usage_log_lines(log());
  // 8 times 300 gives 2400 lines. Each must parse, and the seen table then checks that every
  // (thread, i) pair arrived.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread, false));
  for (const auto& line : lines) {
    const Json parsed = core::parse_json_or_discarded(line);
    ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 200);
    seen[parsed["scope"]["thread"].get<int>()][parsed["scope"]["i"].get<int>()] = true;
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(seen[t][i]) << t << "/" << i;
  }
}

TEST_F(UsageLogTest, AnUnwritableSinkReportsOnceAndNeverFails) {
  // The configuration "directory" is a regular file: nothing can be created under it.
  corvantis::testing::write_text(dir_.path() / "blocker", "x");
  // The sink path lies under a regular file, so every write fails.
  set_sink_path_for_testing(dir_.path() / "blocker" / "usage.ndjson");
  ::testing::internal::CaptureStderr();
  // record() still returns the event after each of the five failed writes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(record("deploy.run").action, "deploy.run");
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::size_t count = 0;
  // Counts occurrences of the failure message. There must be exactly one, together with the note
  // that further failures are suppressed.
  for (std::size_t at = 0; (at = err.find("[metering] sink failure", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 1u) << err;
  EXPECT_NE(err.find("further failures suppressed"), std::string::npos) << err;
}

TEST_F(UsageLogTest, ActivitySinkStampsTheUserAndInstallation) {
  account::set_identity(std::make_shared<account::LocalDevIdentity>("dev@example.com"));
  // The installation id is created on demand and must not be empty.
  const std::string installation = account::get_installation_id();
  ASSERT_FALSE(installation.empty());
  const auto sink = usage_activity_sink();
  // The scopes the orchestrator's routes give for their actions.
  struct Case {
    const char* action;
    Json scope;
  };
  const Case cases[] = {
      {"project.create", Json{{"name", "Shop"}, {"preset", "web"}, {"client", "desktop"}}},
      {"deploy.run", Json{{"project_id", "shop"}, {"env", "staging"}, {"target", "vercel"}}},
      {"tracker.push", Json{{"project_id", "shop"}, {"item_count", 12}, {"dry_run", false}}},
      {"project.upload_attachment", Json{{"slug", "shop"}, {"filename", "spec.pdf"}, {"content_type", "application/pdf"}}},
  };
  // Each usage() call writes one line with its scope as given, since none of these keys is secret.
  for (const auto& c : cases) sink.usage(c.action, c.scope);
  sink.event("tracker_pushed", Json{{"slug", "shop"}});  // analytics only: no log line
  const auto lines = usage_log_lines(log());
  // event() adds no line, so the count equals the four usage calls.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json parsed = Json::parse(lines[i]);
    EXPECT_EQ(parsed["action"], cases[i].action);
    EXPECT_EQ(parsed["scope"], cases[i].scope);
    // The user id is "local-dev" and the email is the one given to the identity.
    EXPECT_EQ(parsed["user_id"], "local-dev");
    EXPECT_EQ(parsed["user_email"], "dev@example.com");
    EXPECT_EQ(parsed["installation_id"], installation);
    EXPECT_EQ(parsed["ok"], true);
  }
}

}  // namespace
}  // namespace corvantis::telemetry
