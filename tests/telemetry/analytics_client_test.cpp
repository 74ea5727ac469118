#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "corvantis/http/router.h"
#include "corvantis/telemetry/analytics.h"
#include "fakes/fake_analytics_service.h"
#include "fakes/server_harness.h"
#include "telemetry/client_env.h"

namespace corvantis::testing {
namespace {

using namespace std::chrono_literals;
using core::Json;

constexpr auto kAnalyticsWait = 10s;

class AnalyticsClientTest : public ::testing::Test {
 protected:
  void init(std::size_t capacity = 1000, std::size_t max_batch = 100) {
    setup_.env.set("CORVANTIS_POSTHOG_KEY", fake_.key());
    setup_.env.set("CORVANTIS_POSTHOG_HOST", fake_.base_url());
    telemetry::ClientOptions options;
    options.queue_capacity = capacity;
    options.max_batch = max_batch;
    options.request_timeout = 3s;
    options.flush_limit = 200ms;
    ASSERT_EQ(telemetry::init_analytics(options).reason, "ok");
  }

  TelemetryClientEnv setup_;
  FakeAnalyticsService fake_;
};

TEST_F(AnalyticsClientTest, EventsArriveInABatchWithTheInstallationAsDefaultId) {
  init();
  telemetry::capture("project_created", Json{{"framework", "bmad"}});
  telemetry::capture("gate_approved", Json{{"phase", "planning"}}, std::string("user-42"));
  telemetry::capture("phase_completed");
  ASSERT_TRUE(fake_.wait_for_events(3, kAnalyticsWait));
  auto events = fake_.events();
  ASSERT_EQ(events.size(), 3u);
  const std::string installation = account::get_installation_id();
  EXPECT_EQ(events[0]["event"], "project_created");
  EXPECT_EQ(events[0]["distinct_id"], installation);
  EXPECT_EQ(events[0]["properties"], (Json{{"framework", "bmad"}}));
  EXPECT_EQ(events[1]["distinct_id"], "user-42");
  EXPECT_EQ(events[2]["properties"], Json::object());
  EXPECT_EQ(events[2]["timestamp"].get<std::string>().back(), 'Z');
  auto body = Json::parse(fake_.requests().at(0).body);
  EXPECT_EQ(body["api_key"], fake_.key());
  EXPECT_EQ(fake_.requests().at(0).target, "/batch/");
}

TEST_F(AnalyticsClientTest, CaptureDoesNothingUntilSetUp) {
  setup_.env.set("CORVANTIS_POSTHOG_KEY", fake_.key());
  setup_.env.set("CORVANTIS_POSTHOG_HOST", fake_.base_url());
  telemetry::capture("usage.before_init");
  EXPECT_EQ(telemetry::analytics_stats().accepted, 0u);
  init();
  telemetry::capture("usage.after_init");
  ASSERT_TRUE(fake_.wait_for_events(1, kAnalyticsWait));
  ASSERT_TRUE(telemetry::flush_analytics(kAnalyticsWait));
  ASSERT_EQ(fake_.events().size(), 1u);
  EXPECT_EQ(fake_.events()[0]["event"], "usage.after_init");
}

TEST_F(AnalyticsClientTest, SwitchesStopEveryCall) {
  init();
  const char* switches[][2] = {{"CORVANTIS_TELEMETRY", "No"}, {"CORVANTIS_OFFLINE", "on"}};
  for (const auto& [name, value] : switches) {
    ScopedEnv off;
    off.set(name, value);
    telemetry::capture("agent_turn_completed");
  }
  // Switched off between capture and send: the sender holds it back too.
  fake_.control().hold_answers(true);
  telemetry::capture("tracker_pushed");
  ASSERT_TRUE(fake_.control().wait_for_held(1, kAnalyticsWait));
  telemetry::capture("usage.queued_while_on");
  {
    ScopedEnv off;
    off.set("CORVANTIS_OFFLINE", "1");
    fake_.control().hold_answers(false);
    ASSERT_TRUE(telemetry::flush_analytics(kAnalyticsWait));
  }
  auto stats = telemetry::analytics_stats();
  EXPECT_EQ(stats.accepted, 2u);
  EXPECT_EQ(stats.sent, 1u);
  EXPECT_EQ(stats.suppressed, 1u);
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.events().at(0)["event"], "tracker_pushed");
}

// The service holds every answer: captures still return at once, the queue fills to its bound and
// further events are dropped and counted; nothing is lost that was accepted once the service recovers.
TEST_F(AnalyticsClientTest, AStalledServiceFillsTheQueueAndDrops) {
  init(/*capacity=*/10, /*max_batch=*/4);
  fake_.control().hold_answers(true);
  telemetry::capture("usage.first");
  ASSERT_TRUE(fake_.control().wait_for_held(1, kAnalyticsWait));
  for (int i = 0; i < 15; ++i) telemetry::capture("usage.n" + std::to_string(i));
  auto stats = telemetry::analytics_stats();
  EXPECT_EQ(stats.accepted, 11u);
  EXPECT_EQ(stats.dropped, 5u);
  EXPECT_EQ(stats.queued, 10u);

  fake_.control().hold_answers(false);
  ASSERT_TRUE(fake_.wait_for_events(11, kAnalyticsWait));
  ASSERT_TRUE(telemetry::flush_analytics(kAnalyticsWait));
  auto events = fake_.events();
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[0]["event"], "usage.first");
  EXPECT_EQ(events[10]["event"], "usage.n9");  // order kept, the newest dropped
  for (const auto& batch : fake_.batches()) EXPECT_LE(batch.size(), 4u);
}

TEST_F(AnalyticsClientTest, RequestsOfARealServerAreNotHeldByAStalledService) {
  init(/*capacity=*/20);
  http::Router router;
  router.post("/api/act", [](const http::Request&) {
    telemetry::capture("project_created", Json{{"surface", "backend"}});
    return http::Response::json(Json{{"ok", true}});
  });
  RunningServer server(router);
  fake_.control().hold_answers(true);
  const int requests = 60;
  for (int i = 0; i < requests; ++i) ASSERT_EQ(send_request("POST", server.url("/api/act"), {}, "{}").status, 200);
  ASSERT_TRUE(fake_.control().wait_for_held(1, kAnalyticsWait));
  auto stats = telemetry::analytics_stats();
  EXPECT_EQ(stats.accepted + stats.dropped, static_cast<std::uint64_t>(requests));
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_EQ(fake_.control().held(), 1);  // one request in flight, never more
}

TEST_F(AnalyticsClientTest, FailuresAreCountedAndLoggedOnce) {
  init(/*capacity=*/100, /*max_batch=*/1);
  fake_.control().force_status(503, 2);
  ::testing::internal::CaptureStdout();
  telemetry::capture("usage.a");
  telemetry::capture("usage.b");
  telemetry::capture("usage.c");
  ASSERT_TRUE(fake_.wait_for_events(1, kAnalyticsWait));
  ASSERT_TRUE(telemetry::flush_analytics(kAnalyticsWait));
  std::string out = ::testing::internal::GetCapturedStdout();
  auto stats = telemetry::analytics_stats();
  EXPECT_EQ(stats.failed, 2u);
  EXPECT_EQ(stats.sent, 1u);
  const std::string line = "[telemetry] analytics batch not sent: HTTP 503";
  auto first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
  EXPECT_EQ(out.find(fake_.key()), std::string::npos) << out;
}

TEST_F(AnalyticsClientTest, ShutdownIsBoundedWhileTheServiceStalls) {
  init();
  fake_.control().hold_answers(true);
  telemetry::capture("usage.stuck");
  ASSERT_TRUE(fake_.control().wait_for_held(1, kAnalyticsWait));
  telemetry::capture("usage.behind");
  telemetry::shutdown_analytics();
  EXPECT_EQ(telemetry::analytics_result().reason, "shut_down");
  telemetry::capture("usage.after");
  EXPECT_EQ(fake_.requests().size(), 1u);
}

}  // namespace
}  // namespace corvantis::testing
