// The account through the real backend against the fake account service: a browser sign-in, hosted
// mode sending a turn through the service's model proxy with the session's token, an approval pause
// registered as a record, the session surviving a restart, and start-up with an account service that
// never answers.
#include <gtest/gtest.h>

#include <thread>

#include "corvantis/core/json.h"
#include "fakes/agent_client.h"
#include "fakes/backend_process.h"
#include "fakes/fake_account_service.h"
#include "fakes/net_fake_server.h"

namespace corvantis::testing {
namespace {

using core::Json;
using namespace std::chrono_literals;

// Each test gets its own HOME and its own fake account service with one user, u-ada, who holds the
// developer role.
class AccountE2eTest : public ::testing::Test {
 protected:
  AccountE2eTest() { fake_.add_user({"u-ada", "ada@example.com", "Ada Lovelace", {"developer"}}); }

  // The backend finds the fake through CORVANTIS_LICENSE_BASE_URL and keeps its files under the
  // temporary HOME.
  EnvMap env() const { return {{"HOME", home_.path().string()}, {"CORVANTIS_LICENSE_BASE_URL", fake_.base_url()}}; }
  std::unique_ptr<BackendProcess> start() {
    auto backend = std::make_unique<BackendProcess>(env());
    // The backend's stderr is shown when it fails to start.
    EXPECT_TRUE(backend->start()) << backend->stderr_text();
    return backend;
  }

  // The whole browser sign-in: start, open the authorisation address, follow it to the listener, poll.
  void sign_in(const BackendProcess& backend) {
    // The fake signs u-ada in by itself but does not follow the redirect, so the test walks the
    // browser steps by hand.
    fake_.sign_in_automatically_as("u-ada", /*fake_follows=*/false);
    const Json started = Json::parse(post(backend, "/api/auth/start", Json{{"provider", "github"}}).body);
    // Following authorize_url must answer with a 302 whose location leads on to the sign-in
    // listener.
    const ClientResponse redirect = http_get(started["authorize_url"]);
    ASSERT_EQ(redirect.status, 302) << redirect.body;
    const ClientResponse landing = http_get(redirect.header("location"));
    EXPECT_NE(landing.body.find("Signed in to Corvantis"), std::string::npos) << landing.body;
    Json polled;
    // Polls up to 250 times at 20 ms, about 5 s in all, until the status leaves pending.
    for (int i = 0; i < 250; ++i) {
      polled = Json::parse(post(backend, "/api/auth/poll", Json{{"state", started["state"]}}).body);
      if (polled["status"] != "pending") break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(polled["status"], "signed_in") << polled;
  }

  TempDir home_;
  FakeAccountService fake_;
};

TEST_F(AccountE2eTest, HostedModeSendsATurnThroughTheProxyWithTheSessionsToken) {
  auto backend = start();
  // Hosted mode is off until there is a session and turns on with sign-in.
  EXPECT_EQ(get_json(*backend, "/api/agent/settings")["hosted_mode"], false);
  sign_in(*backend);
  EXPECT_EQ(get_json(*backend, "/api/agent/settings")["hosted_mode"], true);
  // The reply is queued on the fake model before the turn, so the proxy has an answer ready.
  fake_.model().enqueue(FakeReply::text("Hello from the proxy."));
  auto events = chat(*backend, Json{{"thread_id", "hosted"}, {"text", "hi"}});
  EXPECT_EQ(text_of(events), "Hello from the proxy.");
  EXPECT_EQ(events.back().name, "done");
  EXPECT_EQ(fake_.counters().proxy_calls, 1);
  const auto requests = fake_.model().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].anthropic());
  // The proxied request carries a bearer token in its authorization header.
  EXPECT_EQ(requests[0].header("authorization").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(requests[0].header("user-agent"), "corvantis-desktop/1.0");
  EXPECT_TRUE(fake_.refused_access_tokens().empty());
  // The token went over the wire only: never into the backend's output.
  const std::string token = requests[0].header("authorization").substr(7);
  EXPECT_EQ(backend->stdout_text().find(token), std::string::npos);
  EXPECT_EQ(backend->stderr_text().find(token), std::string::npos);
}

TEST_F(AccountE2eTest, AnApprovalPauseIsRegisteredWithTheAccountService) {
  auto backend = start();
  sign_in(*backend);
  // The model answers with a request_approval tool call for the business_signoff phase.
  fake_.model().enqueue(FakeReply::tools({FakeToolCall{
      "gate", "request_approval", Json{{"summary", "Ready for sign-off"}, {"phase", "business_signoff"}}.dump()}}));
  auto events = chat(*backend, Json{{"thread_id", "signoff"}, {"text", "done?"}});
  const Event* card = first(events, "interrupt");
  ASSERT_NE(card, nullptr);
  // A business_signoff phase is assigned to the business role.
  EXPECT_EQ(card->data["assignee_role"], "business");
  const auto records = fake_.approvals();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(card->data["approval_id"], records[0]["id"]);
  EXPECT_EQ(records[0]["assignee_role"], "business");
  EXPECT_EQ(records[0]["requester_display_name"], "Ada Lovelace");
  // attempt_id joins the thread id and the phase with a colon.
  EXPECT_EQ(records[0]["attempt_id"], "signoff:business_signoff");
  // The inbox shows it through the backend; a developer may not decide a business sign-off.
  const std::string id = records[0]["id"];
  EXPECT_EQ(get_json(*backend, "/api/auth/approvals/pending")["approvals"][0]["id"], id);
  // u-ada holds only the developer role, so approving a business sign-off is refused with 403.
  EXPECT_EQ(post(*backend, "/api/auth/approvals/" + id + "/approve", Json::object()).status, 403);
}

TEST_F(AccountE2eTest, TheSessionSurvivesARestart) {
  auto backend = start();
  sign_in(*backend);
  // A stop result of 0 means the backend exited cleanly.
  EXPECT_EQ(backend->stop(), 0);

  auto restarted = start();
  ASSERT_TRUE(restarted->wait_for_stdout("Backend startup complete"));
  const Json status = get_json(*restarted, "/api/auth/status");
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["user"]["email"], "ada@example.com");
  // A restored session leaves no startup session restore line in the output.
  EXPECT_EQ(restarted->stdout_text().find("[auth] startup session restore"), std::string::npos) << restarted->stdout_text();

  // After sign-out, the next start finds no session.
  EXPECT_EQ(post(*restarted, "/api/auth/signout", Json::object()).status, 200);
  EXPECT_EQ(restarted->stop(), 0);
  auto signed_out = start();
  EXPECT_EQ(get_json(*signed_out, "/api/auth/status")["signed_in"], false);
}

TEST_F(AccountE2eTest, AnAccountServiceThatNeverAnswersDoesNotHoldBackStartUp) {
  // A server that stalls every connection for 60 s makes the account service unresponsive.
  NetFakeServer silent([&](const NetFakeRequest&, NetFakeConnection& connection) { connection.stall(60s); });
  // A refresh token left from an earlier run makes the backend try to restore a session at
  // start-up.
  write_text(home_.path() / ".corvantis" / "auth.json", R"({"refresh_token": "rt-from-an-earlier-run"})");
  BackendProcess backend({{"HOME", home_.path().string()}, {"CORVANTIS_LICENSE_BASE_URL", silent.url("")}});
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  // Serving began while the restore was still waiting for the service.
  const std::string out = backend.stdout_text();
  const auto waiting = out.find("[auth] startup session restore still running");
  ASSERT_NE(waiting, std::string::npos) << out;
  // The still-running notice comes before start-up completes, so start-up did not wait for the
  // restore.
  EXPECT_LT(waiting, out.find("Backend startup complete"));
  EXPECT_EQ(get_json(backend, "/")["status"], "running");
  // The refresh token never shows up in the backend's output.
  EXPECT_EQ(out.find("rt-from-an-earlier-run"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::testing
