#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "corvantis/core/worker_pool.h"
#include "corvantis/http/router.h"
#include "corvantis/telemetry/analytics.h"
#include "corvantis/telemetry/crash_reporter.h"
#include "corvantis/telemetry/redact.h"
#include "fakes/fake_crash_service.h"
#include "fakes/server_harness.h"
#include "telemetry/client_env.h"

namespace corvantis::testing {
namespace {

using namespace std::chrono_literals;
using core::Json;

constexpr auto kCrashWait = 10s;

// What both clients answer for one combination of switches and settings.
struct CrashInitCase {
  const char* name;
  const char* offline;    // nullptr: unset
  const char* telemetry;  // nullptr: unset
  const char* dsn;        // nullptr: unset; "FAKE": a valid DSN
  const char* sentry_reason;
  const char* analytics_key;   // nullptr: unset
  const char* analytics_host;  // nullptr: unset
  const char* analytics_reason;
};

class CrashInitTableTest : public ::testing::TestWithParam<CrashInitCase> {};

TEST_P(CrashInitTableTest, ReasonsInTheirOrder) {
  const auto& c = GetParam();
  TelemetryClientEnv setup;
  if (c.offline) setup.env.set("CORVANTIS_OFFLINE", c.offline);
  if (c.telemetry) setup.env.set("CORVANTIS_TELEMETRY", c.telemetry);
  if (c.dsn) setup.env.set("CORVANTIS_SENTRY_DSN", std::string(c.dsn) == "FAKE" ? "http://k3y@127.0.0.1:9/7" : c.dsn);
  if (c.analytics_key) setup.env.set("CORVANTIS_POSTHOG_KEY", c.analytics_key);
  if (c.analytics_host) setup.env.set("CORVANTIS_POSTHOG_HOST", c.analytics_host);

  auto sentry = telemetry::init_crash_reporting();
  EXPECT_EQ(sentry.reason, c.sentry_reason);
  EXPECT_EQ(sentry.enabled, std::string(c.sentry_reason) == "ok");
  EXPECT_EQ(sentry.detail.has_value(), std::string(c.sentry_reason) == "sdk_error");
  if (sentry.detail && c.dsn) EXPECT_EQ(sentry.detail->find(c.dsn), std::string::npos) << *sentry.detail;
  EXPECT_EQ(telemetry::crash_reporting_result().reason, c.sentry_reason);

  auto analytics = telemetry::init_analytics();
  EXPECT_EQ(analytics.reason, c.analytics_reason);
  EXPECT_EQ(analytics.enabled, std::string(c.analytics_reason) == "ok");
  EXPECT_EQ(telemetry::analytics_result().reason, c.analytics_reason);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, CrashInitTableTest,
    ::testing::Values(
        CrashInitCase{"OfflineWinsOverEverything", "1", nullptr, "FAKE", "offline", "key", nullptr, "opted_out"},
        CrashInitCase{"OfflineWideSpelling", " Enabled ", "on", "FAKE", "offline", "key", nullptr, "opted_out"},
        CrashInitCase{"TelemetryOffMixedCase", nullptr, "Disabled ", "FAKE", "opted_out", "key", nullptr, "opted_out"},
        CrashInitCase{"TelemetryOffZero", "0", "0", "FAKE", "opted_out", "key", nullptr, "opted_out"},
        CrashInitCase{"NothingConfigured", nullptr, nullptr, nullptr, "no_dsn", nullptr, nullptr, "no_key"},
        CrashInitCase{"BlankSettings", nullptr, "yes", "   ", "no_dsn", "  ", nullptr, "no_key"},
        CrashInitCase{"DsnWithoutKey", nullptr, nullptr, "http://127.0.0.1:9/7", "sdk_error", "key", "ftp://x",
                      "sdk_error"},
        CrashInitCase{"DsnNotAnAddress", nullptr, nullptr, "s3cr3t-not-a-dsn", "sdk_error", "key", "not a host",
                      "sdk_error"},
        CrashInitCase{"Configured", nullptr, nullptr, "FAKE", "ok", "key", nullptr, "ok"},
        CrashInitCase{"ConfiguredWithHost", nullptr, "whatever", "FAKE", "ok", "key", "http://127.0.0.1:9/", "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DsnCase {
  const char* text;
  const char* envelope_url;  // nullptr: not a DSN
  const char* key;
};

TEST(CrashDsnTest, ParsesTheFormsTheServiceHandsOut) {
  const DsnCase cases[] = {
      {"https://abc123@o1.ingest.example.io/4567", "https://o1.ingest.example.io/api/4567/envelope/", "abc123"},
      {"http://pub@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/", "pub"},
      {"http://pub:legacysecret@host/prefix/more/42/", "http://host/prefix/more/api/42/envelope/", "pub"},
      {"https://pub@[::1]:8443/3", "https://[::1]:8443/api/3/envelope/", "pub"},
      {"  https://pub@host/9  ", "https://host/api/9/envelope/", "pub"},
      {"https://host/42", nullptr, nullptr},
      {"https://pub@host", nullptr, nullptr},
      {"https://pub@host/", nullptr, nullptr},
      {"ftp://pub@host/42", nullptr, nullptr},
      {"https://pub@host/42?x=1", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto dsn = telemetry::parse_dsn(c.text);
    if (!c.envelope_url) {
      EXPECT_FALSE(dsn) << c.text;
      continue;
    }
    ASSERT_TRUE(dsn) << c.text;
    EXPECT_EQ(dsn->envelope_url(), c.envelope_url) << c.text;
    EXPECT_EQ(dsn->public_key, c.key) << c.text;
  }
}

TEST(CrashScrubTest, RedactsSecretsFromEnvironmentUrlsAndHeaders) {
  TelemetryClientEnv setup;
  setup.env.set("CORVANTIS_TEST_API_KEY", "sk-live-0123456789");
  setup.env.set("GITHUB_TOKEN", "ghp_abcdefghijkl");
  setup.env.set("CORVANTIS_TEST_PATH", "/usr/local/bin");  // not secret-looking: kept
  std::string text = telemetry::scrub_credentials(
      "call with sk-live-0123456789 and ghp_abcdefghijkl failed at /usr/local/bin; "
      "url https://alice:pa55word@git.example.com/repo; Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.x.y",
      telemetry::environment_secrets());
  EXPECT_EQ(text.find("sk-live"), std::string::npos) << text;
  EXPECT_EQ(text.find("ghp_"), std::string::npos) << text;
  EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  EXPECT_EQ(text.find("eyJhbGci"), std::string::npos) << text;
  EXPECT_NE(text.find("/usr/local/bin"), std::string::npos) << text;
  EXPECT_NE(text.find("https://<redacted>@git.example.com/repo"), std::string::npos) << text;
}

class CrashReportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_.env.set("CORVANTIS_SENTRY_DSN", fake_.dsn());
    setup_.env.set("CORVANTIS_APP_VERSION", "1.2.3-test");
    setup_.env.set("CORVANTIS_ENV", "staging");
    setup_.env.set("CORVANTIS_TEST_SECRET", "hunter2-very-secret");
    telemetry::ClientOptions options;
    options.request_timeout = 3s;
    options.flush_limit = 200ms;
    ASSERT_TRUE(telemetry::init_crash_reporting(options).enabled);
    telemetry::install_failure_reporters();
  }

  TelemetryClientEnv setup_;
  FakeCrashService fake_;
};

TEST_F(CrashReportingTest, AFiveHundredOfARealServerArrivesAsAnEnvelope) {
  http::Router router;
  router.get("/api/boom", [](const http::Request&) -> http::Response {
    throw std::runtime_error("store failed with hunter2-very-secret");
  });
  RunningServer server(router);
  auto response = send_request("GET", server.url("/api/boom"));
  EXPECT_EQ(response.status, 500);

  ASSERT_TRUE(fake_.wait_for_envelopes(1, kCrashWait));
  auto envelope = fake_.envelopes().at(0);
  EXPECT_NE(envelope.auth.find("sentry_version=7"), std::string::npos) << envelope.auth;
  EXPECT_NE(envelope.auth.find("sentry_key=fakepublickey"), std::string::npos) << envelope.auth;
  EXPECT_NE(envelope.auth.find("sentry_client=corvantis-backend/1.2.3-test"), std::string::npos) << envelope.auth;
  EXPECT_EQ(envelope.item_header["type"], "event");

  const Json& event = envelope.event;
  EXPECT_EQ(envelope.header["event_id"], event["event_id"]);
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  const Json& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "std::runtime_error");
  EXPECT_EQ(exception["value"], "store failed with <redacted>");
  EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
  EXPECT_EQ(event["tags"]["route"], "GET /api/boom");
  EXPECT_EQ(event["tags"]["app"], "corvantis-backend");
  EXPECT_NE(event["tags"]["os"].get<std::string>().find('-'), std::string::npos);
  EXPECT_FALSE(event["tags"]["runtime"].get<std::string>().empty());
  const std::string installation = account::get_installation_id();
  EXPECT_EQ(event["tags"]["installation_id"], installation);
  EXPECT_EQ(event["user"]["id"], installation);
  EXPECT_EQ(event["release"], "1.2.3-test");
  EXPECT_EQ(event["environment"], "staging");
  EXPECT_EQ(envelope.raw.find("hunter2"), std::string::npos);
}

TEST_F(CrashReportingTest, AnErrorAnswerIsNotACrash) {
  http::Router router;
  router.get("/api/missing",
             [](const http::Request&) -> http::Response { throw http::HttpError(404, "no such thing"); });
  router.get("/api/broken", [](const http::Request&) -> http::Response { throw std::out_of_range("index 7"); });
  RunningServer server(router);
  EXPECT_EQ(send_request("GET", server.url("/api/missing")).status, 404);
  EXPECT_EQ(send_request("GET", server.url("/api/broken")).status, 500);
  ASSERT_TRUE(fake_.wait_for_envelopes(1, kCrashWait));
  ASSERT_TRUE(telemetry::flush_crash_reports(kCrashWait));
  auto envelopes = fake_.envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].event["exception"]["values"][0]["type"], "std::out_of_range");
}

TEST_F(CrashReportingTest, AWorkerPoolTaskThatThrowsIsReported) {
  core::WorkerPool pool;
  pool.submit([] { throw std::logic_error("invariant broken"); });
  ASSERT_TRUE(fake_.wait_for_envelopes(1, kCrashWait));
  const Json event = fake_.envelopes().at(0).event;
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::logic_error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "invariant broken");
  EXPECT_EQ(event["tags"]["thread"], "worker pool");
}

TEST_F(CrashReportingTest, ExtrasBelongToTheirOwnReport) {
  telemetry::capture_exception(std::runtime_error("first"), Json{{"thread_id", "t-1"}, {"attempt", 2}});
  telemetry::capture_exception(std::runtime_error("second"));
  ASSERT_TRUE(fake_.wait_for_envelopes(2, kCrashWait));
  auto envelopes = fake_.envelopes();
  EXPECT_EQ(envelopes[0].event["extra"]["thread_id"], "t-1");
  EXPECT_EQ(envelopes[0].event["extra"]["attempt"], "2");
  EXPECT_FALSE(envelopes[1].event.contains("extra"));
}

TEST_F(CrashReportingTest, SwitchesStopEveryReport) {
  const char* switches[][2] = {{"CORVANTIS_TELEMETRY", "off"}, {"CORVANTIS_OFFLINE", "true"}};
  for (const auto& [name, value] : switches) {
    ScopedEnv off;
    off.set(name, value);
    telemetry::capture_exception(std::runtime_error("while off"));
    core::WorkerPool pool;
    pool.submit([] { throw std::runtime_error("worker while off"); });
    pool.shutdown();
  }
  // Switched back on: this one goes, and it is the only one.
  telemetry::capture_exception(std::runtime_error("back on"));
  ASSERT_TRUE(fake_.wait_for_envelopes(1, kCrashWait));
  ASSERT_TRUE(telemetry::flush_crash_reports(kCrashWait));
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.envelopes().at(0).event["exception"]["values"][0]["value"], "back on");
}

TEST_F(CrashReportingTest, TelemetryTurnedOffWhileQueuedIsNotSent) {
  fake_.control().hold_answers(true);
  telemetry::capture_exception(std::runtime_error("in flight"));
  ASSERT_TRUE(fake_.control().wait_for_held(1, kCrashWait));
  telemetry::capture_exception(std::runtime_error("queued"));
  ScopedEnv off;
  off.set("CORVANTIS_TELEMETRY", "off");
  fake_.control().hold_answers(false);
  ASSERT_TRUE(telemetry::flush_crash_reports(kCrashWait));
  auto stats = telemetry::crash_reporting_stats();
  EXPECT_EQ(stats.sent, 1u);
  EXPECT_EQ(stats.suppressed, 1u);
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(CrashReportingTest, TheDsnIsNeverLoggedNorReported) {
  const std::string dsn = fake_.dsn();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A refusal and an unreachable service are logged, without the key.
  fake_.control().force_status(503, 1);
  telemetry::capture_exception(std::runtime_error("refused"));
  ASSERT_TRUE(telemetry::flush_crash_reports(kCrashWait));
  {
    ScopedEnv unreachable;
    unreachable.set("CORVANTIS_SENTRY_DSN", "http://fakepublickey@127.0.0.1:" + std::to_string(free_port()) + "/42");
    ASSERT_TRUE(telemetry::init_crash_reporting().enabled);
    telemetry::capture_exception(std::runtime_error("unreachable"));
    ASSERT_TRUE(telemetry::flush_crash_reports(kCrashWait));
    unreachable.set("CORVANTIS_SENTRY_DSN", "http//fakepublickey@nowhere");
    auto bad = telemetry::init_crash_reporting();
    EXPECT_EQ(bad.reason, "sdk_error");
    EXPECT_EQ(bad.detail->find("fakepublickey"), std::string::npos);
  }
  // An error whose text quotes the DSN is reported without it.
  ASSERT_TRUE(telemetry::init_crash_reporting().enabled);
  telemetry::capture_exception(std::runtime_error("cannot use " + dsn));
  ASSERT_TRUE(fake_.wait_for_envelopes(1, kCrashWait));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[telemetry] crash report not sent: HTTP 503"), std::string::npos) << out;
  EXPECT_EQ(out.find("fakepublickey"), std::string::npos) << out;
  EXPECT_EQ(err.find("fakepublickey"), std::string::npos) << err;
  auto envelope = fake_.envelopes().at(0);
  EXPECT_EQ(envelope.event.dump().find("fakepublickey"), std::string::npos) << envelope.event.dump();
}

TEST_F(CrashReportingTest, ShutdownDoesNotWaitForAStalledService) {
  fake_.control().hold_answers(true);
  telemetry::capture_exception(std::runtime_error("stuck"));
  ASSERT_TRUE(fake_.control().wait_for_held(1, kCrashWait));
  telemetry::capture_exception(std::runtime_error("behind it"));
  // The flush limit is 200 ms and the request in flight is abandoned: this returns although the
  // service never answers (a hang here would fail the suite by its time limit).
  telemetry::shutdown_crash_reporting();
  EXPECT_EQ(telemetry::crash_reporting_result().reason, "shut_down");
  telemetry::capture_exception(std::runtime_error("after shutdown"));
  // Only the stuck report ever reached the service; the one behind it was abandoned.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

}  // namespace
}  // namespace corvantis::testing
