/*
 * Drives the metering routes over HTTP. The fixture's signed-in session is installed as the
 * process-wide session manager, the routes are mounted under /api/metering on a real server, and
 * requests go through a plain client. The status route reports whether uploads are switched on
 * without sending anything. The flush route uploads pending log events and reports a refused
 * upload inside a 200 answer, leaving the offset where it was so a later flush resends the same
 * events.
 */
#include <gtest/gtest.h>

#include "corvantis/account/session.h"
#include "corvantis/http/router.h"
#include "corvantis/telemetry/routes.h"
#include "fakes/server_harness.h"
#include "usage_fixture.h"

namespace corvantis::telemetry::test {
namespace {

using core::Json;

// The routes mounted as the application mounts them, over the process-wide session and client.
class MeteringRoutesTest : public UsageUploadFixture {
 protected:
  // The session manager is installed before the server starts and cleared only after the
  // destructor stops it, so no request runs without it.
  MeteringRoutesTest() {
    account::set_session_manager(session_);
    http::Router metering;
    register_metering_routes(metering);
    router_.mount("/api/metering", metering);
    server_ = std::make_unique<corvantis::testing::RunningServer>(router_);
  }
  ~MeteringRoutesTest() override {
    server_.reset();
    account::set_session_manager(nullptr);
  }

  corvantis::testing::ClientResponse call(const std::string& method, const std::string& path) {
    return corvantis::testing::send_request(method, server_->url(path));
  }

  http::Router router_;
  std::unique_ptr<corvantis::testing::RunningServer> server_;
};

TEST_F(MeteringRoutesTest, StatusFollowsTheSwitchAndUploadsNothing) {
  record_events(0, 2);
  struct Case {
    const char* value;
    Json expected;
  };
  // "0" turns uploads off and reports skipped "disabled". "yes" counts as on. Status sends
  // nothing, so sent and new_offset stay 0 in both cases.
  const Case cases[] = {
      {"0", Json{{"enabled", false}, {"skipped", "disabled"}, {"sent", 0}, {"new_offset", 0}, {"error", nullptr}}},
      {"yes", Json{{"enabled", true}, {"skipped", nullptr}, {"sent", 0}, {"new_offset", 0}, {"error", nullptr}}},
  };
  for (const auto& c : cases) {
    env_.set("CORVANTIS_USAGE_UPLOAD", c.value);
    const auto response = call("GET", "/api/metering/status");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(Json::parse(response.body), c.expected) << c.value;
  }
  EXPECT_EQ(fake_.counters().usage_uploads, 0);
}

TEST_F(MeteringRoutesTest, FlushUploadsAndReportsErrorsWithStatus200) {
  record_events(0, 3);
  const auto response = call("POST", "/api/metering/flush");
  ASSERT_EQ(response.status, 200) << response.body;
  // After a full flush, new_offset equals the log's size in bytes.
  const long long size = static_cast<long long>(std::filesystem::file_size(log()));
  EXPECT_EQ(Json::parse(response.body),
            (Json{{"enabled", true}, {"skipped", nullptr}, {"sent", 3}, {"new_offset", size}, {"error", nullptr}}));
  EXPECT_EQ(received_numbers(), (std::vector<int>{0, 1, 2}));

  record_events(3, 1);
  // Refuses the next upload with 401. Nothing is sent, the offset stays put, and the error text
  // names the route, the status and the service's error.
  fake_.fail_next("POST /v1/usage", 401, R"({"error":"invalid_token"})");
  const auto refused = call("POST", "/api/metering/flush");
  ASSERT_EQ(refused.status, 200);
  const Json body = Json::parse(refused.body);
  EXPECT_EQ(body["sent"], 0);
  EXPECT_EQ(body["new_offset"], size);
  EXPECT_EQ(body["error"], "unauthorized:/v1/usage returned 401: invalid_token");
  // The access token must not appear in the answer.
  EXPECT_EQ(refused.body.find(session_->session().access_token), std::string::npos);

  // The failure has been used up, so the retry sends only the one event past the stored offset,
  // number 3.
  const auto retried = call("POST", "/api/metering/flush");
  EXPECT_EQ(Json::parse(retried.body)["sent"], 1);
  EXPECT_EQ(received_numbers(), (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace corvantis::telemetry::test
