// The service host, driven through the real binary over loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/backend_process.h"

namespace corvantis::testing {
namespace {

using nlohmann::ordered_json;

// One backend, started once, is shared by every test of this fixture. State such as the external
// message queue carries from test to test, so tests that count messages drain the queue first.
class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // USER is set so SystemInfoNamesUserAndHost can expect that exact username.
    backend_ = new BackendProcess(EnvMap{{"USER", "alice"}});
    ASSERT_TRUE(backend_->start()) << backend_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static ClientResponse post_message(const std::string& text) {
    return http_post_json(backend_->url("/api/external/send-message"), ordered_json{{"message", text}}.dump());
  }
  static BackendProcess* backend_;
};
BackendProcess* HostTest::backend_ = nullptr;

TEST_F(HostTest, HealthCheckAnswersTheServiceIdentity) {
  auto r = http_get(backend_->url("/"));
  EXPECT_EQ(r.status, 200);
  // The body is compared as an exact string, so key order and the absence of spaces are part of
  // what is checked.
  EXPECT_EQ(r.body, R"({"service":"corvantis-backend","status":"running","version":"0.1.0"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_F(HostTest, SystemInfoNamesUserAndHost) {
  auto r = http_get(backend_->url("/api/system-info"));
  ASSERT_EQ(r.status, 200);
  auto body = ordered_json::parse(r.body);
  EXPECT_EQ(body["username"], "alice");
  EXPECT_FALSE(body["hostname"].get<std::string>().empty());
}

TEST_F(HostTest, ExternalQueueKeepsTheNewestHundredAndEmptiesOnPoll) {
  http_get(backend_->url("/api/external/messages"));  // start empty
  // 101 messages go into a queue that keeps 100. The oldest, message 0, is dropped, so the poll
  // returns message 1 through message 100.
  for (int i = 0; i < 101; ++i) ASSERT_EQ(post_message("message " + std::to_string(i)).status, 200);
  auto r = http_get(backend_->url("/api/external/messages"));
  ASSERT_EQ(r.status, 200);
  auto body = ordered_json::parse(r.body);
  ASSERT_EQ(body["count"], 100);
  ASSERT_EQ(body["messages"].size(), 100u);
  EXPECT_EQ(body["messages"][0]["text"], "message 1");
  EXPECT_EQ(body["messages"][99]["text"], "message 100");
  // Without a source field each entry gets external-api, an id with the ext-msg- prefix and a
  // timestamp of at least 19 characters.
  const auto& m = body["messages"][0];
  EXPECT_EQ(m["source"], "external-api");
  EXPECT_EQ(m["id"].get<std::string>().rfind("ext-msg-", 0), 0u);
  EXPECT_EQ(m["timestamp"].get<std::string>().size() >= 19, true);

  // The first poll emptied the queue, so this one gets an empty array with count 0.
  auto again = ordered_json::parse(http_get(backend_->url("/api/external/messages")).body);
  EXPECT_EQ(again, (ordered_json{{"messages", ordered_json::array()}, {"count", 0}}));
  // The backend logs each poll's count and messages on stdout; these lines are awaited rather than
  // read at once.
  EXPECT_TRUE(backend_->wait_for_stdout("[DEBUG] Frontend polling: returning 100 messages\n"));
  EXPECT_TRUE(backend_->wait_for_stdout("[DEBUG] Message: message 100...\n"));
}

TEST_F(HostTest, AcknowledgementPreviewsFiftyCharacters) {
  // The preview limit is fifty characters. Exactly fifty are echoed whole; sixty are cut to fifty
  // with "..." added.
  const std::string fifty(50, 'a');
  auto r = post_message(fifty);
  EXPECT_EQ(ordered_json::parse(r.body)["message"], "Message queued for delivery: " + fifty);
  r = post_message(fifty + std::string(10, 'b'));
  auto body = ordered_json::parse(r.body);
  EXPECT_EQ(body["status"], "queued");
  EXPECT_EQ(body["message"], "Message queued for delivery: " + fifty + "...");
  // Characters, not bytes: a multi-byte text is cut on a character boundary.
  std::string accents;
  // Each repetition is two bytes, so 60 of them make 120 bytes. A 50-character preview is
  // therefore the first 100 bytes, not 50.
  for (int i = 0; i < 60; ++i) accents += "\xc3\xa9";
  body = ordered_json::parse(post_message(accents).body);
  EXPECT_EQ(body["message"].get<std::string>(), "Message queued for delivery: " + accents.substr(0, 100) + "...");

  // A given source replaces the default external-api, and focus_app takes a boolean, as the 422
  // cases below show.
  auto custom = http_post_json(backend_->url("/api/external/send-message"),
                               R"({"message":"hi","source":"ci-bot","focus_app":false})");
  EXPECT_EQ(custom.status, 200);
  auto polled = ordered_json::parse(http_get(backend_->url("/api/external/messages")).body);
  // The custom message was queued last, so it is last in the poll.
  EXPECT_EQ(polled["messages"].back()["source"], "ci-bot");
}

// Each case must get 422 with a detail array whose first entry names the error type.
TEST_F(HostTest, BadBodiesAreRefusedWith422) {
  struct Case {
    const char* content_type;
    const char* body;
    const char* type;
  } cases[] = {
      {"application/json", "{}", "missing"},
      {"application/json", R"({"message": 5})", "string_type"},
      {"application/json", R"({"message": "x", "focus_app": "maybe"})", "bool_parsing"},
      {"application/json", "{not json", "json_invalid"},
      // A page in the browser can send text/plain cross-site without a preflight: never parse it.
      {"text/plain", R"({"message": "forged"})", "model_attributes_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = http_request({.method = "POST",
                           .url = backend_->url("/api/external/send-message"),
                           .headers = {{"Content-Type", c.content_type}},
                           .body = c.body});
    ASSERT_EQ(r.status, 422) << r.body;
    auto detail = ordered_json::parse(r.body)["detail"];
    ASSERT_TRUE(detail.is_array());
    EXPECT_EQ(detail[0]["type"], c.type);
  }
  // The text/plain case carried a well-formed message; this poll proves it was never queued.
  auto polled = ordered_json::parse(http_get(backend_->url("/api/external/messages")).body);
  for (const auto& m : polled["messages"]) EXPECT_NE(m["text"], "forged");
}

// An allowed origin is echoed back with credentials allowed. Any other gets no CORS headers on a
// simple GET, which still answers 200, and its preflight is refused with 400.
// localhost.evil.example begins with localhost yet is refused, so a prefix alone does not match.
TEST_F(HostTest, CrossOriginPolicy) {
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {{"tauri://localhost", true},        {"http://localhost:5173", true},
               {"https://tauri.localhost", true},  {"http://127.0.0.1", true},
               {"http://evil.example", false},     {"http://localhost.evil.example", false},
               {"file://localhost", false},        {"null", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto r = http_request({.url = backend_->url("/"), .headers = {{"Origin", c.origin}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allowed ? c.origin : "");
    EXPECT_EQ(r.header("access-control-allow-credentials"), c.allowed ? "true" : "");

    auto pre = http_request({.method = "OPTIONS",
                             .url = backend_->url("/api/external/send-message"),
                             .headers = {{"Origin", c.origin},
                                         {"Access-Control-Request-Method", "POST"},
                                         {"Access-Control-Request-Headers", "content-type,x-thing"}}});
    EXPECT_EQ(pre.status, c.allowed ? 200 : 400);
    EXPECT_EQ(pre.header("access-control-allow-origin"), c.allowed ? c.origin : "");
    // An allowed preflight echoes the requested headers as sent, including the non-standard
    // x-thing.
    if (c.allowed) {
      EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type,x-thing");
    }
  }
}

TEST_F(HostTest, ForeignHostNamesAreRefused) {
  // A Host outside the backend's own names is refused with 400. The same request with localhost
  // and the real port is served.
  auto r = http_request({.url = backend_->url("/"), .headers = {{"Host", "attacker.example:8005"}}});
  EXPECT_EQ(r.status, 400);
  r = http_request({.url = backend_->url("/"), .headers = {{"Host", "localhost:" + std::to_string(backend_->port())}}});
  EXPECT_EQ(r.status, 200);
}

// An unknown path gives 404 with a JSON detail. A known path with an unsupported method gives 405,
// not 404.
TEST_F(HostTest, UnknownRoutesAndMethods) {
  auto r = http_get(backend_->url("/api/nothing-here"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  r = http_request({.method = "DELETE", .url = backend_->url("/api/system-info")});
  EXPECT_EQ(r.status, 405);
}

// Uses its own backend, not the suite's, so it can stop it and then read the whole output.
TEST(HostLifecycle, StartupAndShutdownLinesAndCleanExit) {
  BackendProcess backend;
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  EXPECT_EQ(backend.stop(), 0);
  const std::string out = backend.stdout_text();
  auto starting = out.find("Backend starting up...\n");
  auto complete = out.find("Backend startup complete, event loop reference set\n");
  ASSERT_NE(starting, std::string::npos) << out;
  ASSERT_NE(complete, std::string::npos) << out;
  EXPECT_LT(starting, complete);
  const std::string err = backend.stderr_text();
  // The startup lines go to stdout, while the CA bundle line and the listen address go to stderr.
  EXPECT_NE(err.find("[backend] CA bundle pinned to "), std::string::npos) << err;
  // "[backend] 2026-12-15 12:00:00,123 INFO Starting ..."
  EXPECT_NE(err.find(" INFO Starting Corvantis backend on http://127.0.0.1:" + std::to_string(backend.port())),
            std::string::npos)
      << err;
}

TEST(HostLifecycle, NonIntegerPortStopsBeforeListening) {
  // The port is not an integer, so the process must exit non-zero and name the variable on stderr,
  // without printing its first startup line.
  BackendProcess backend(EnvMap{{"CORVANTIS_BACKEND_PORT", "eighty"}});
  ASSERT_TRUE(backend.start(false));
  auto status = backend.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(backend.stderr_text().find("CORVANTIS_BACKEND_PORT"), std::string::npos);
  EXPECT_EQ(backend.stdout_text().find("Backend starting up"), std::string::npos);
}

TEST(HostLifecycle, TakenPortEndsTheProcess) {
  BackendProcess first;
  ASSERT_TRUE(first.start());
  // The second backend is given the first one's port. It must exit non-zero while the first keeps
  // serving.
  BackendProcess second(EnvMap{{"CORVANTIS_BACKEND_PORT", std::to_string(first.port())}});
  ASSERT_TRUE(second.start(false));
  auto status = second.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_EQ(http_get(first.url("/")).status, 200);
}

TEST(HostLifecycle, EnvironmentFileFillsOnlyUnsetNames) {
  // ANTHROPIC_API_KEY already has a value and is not taken from the file. OPENAI_API_KEY is set
  // but empty and is filled, so an empty value counts as unset. The commented NAME line is
  // ignored.
  BackendProcess backend(EnvMap{{"ANTHROPIC_API_KEY", "already-set"}, {"OPENAI_API_KEY", ""}});
  write_text(backend.home() / ".corvantis" / "env",
             "# saved settings\nANTHROPIC_API_KEY=from-file\nOPENAI_API_KEY=\"sk-file\"\n# NAME=x\nCORVANTIS_LANGUAGE='fr'\n");
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  EXPECT_TRUE(backend.wait_for_stdout("[hydrate] loaded from ~/.corvantis/env: OPENAI_API_KEY, CORVANTIS_LANGUAGE\n"))
      << backend.stdout_text();
  // The hydrate line lists names only; the loaded value must never appear on stdout.
  EXPECT_EQ(backend.stdout_text().find("sk-file"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::testing
