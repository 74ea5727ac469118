// The session routes (status, refresh, sign-out) and the preference routes through a real server, a
// real session store and real clients against the fake account service.
#include "account_routes_fixture.h"

namespace corvantis::account::test {
namespace {

using core::Json;

// AuthRoutesTest adds nothing to the fixture, so every test starts with the two fake users, no
// stored refresh token, and the auth and account routes already mounted on a running server.
class AuthRoutesTest : public AccountRoutesFixture {};

// With no session, both status and refresh answer 200 and signed_in false. The fake's request
// counter staying at zero shows that neither route contacted the account service.
TEST_F(AuthRoutesTest, StatusWhileSignedOutCallsNobody) {
  EXPECT_EQ(expect(200, "GET", "/api/auth/status"), (Json{{"signed_in", false},
                                                          {"installation_id", get_installation_id()},
                                                          {"user", nullptr},
                                                          {"access_token_expires_at", nullptr}}));
  EXPECT_EQ(expect(200, "POST", "/api/auth/refresh")["signed_in"], false);
  EXPECT_EQ(fake_.counters().requests, 0);
}

TEST_F(AuthRoutesTest, StatusShowsTheUserAndRestoresAStoredSession) {
  sign_in("u-ada");
  Json status = expect(200, "GET", "/api/auth/status");
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["user"], (Json{{"user_id", "u-ada"},
                                  {"email", "ada@example.com"},
                                  {"display_name", "Ada Lovelace"},
                                  {"avatar_url", nullptr},
                                  {"roles", {"developer"}}}));
  EXPECT_TRUE(status["access_token_expires_at"].is_number_integer());
  // The refresh count taken after sign-in lets the next status call prove that an access token
  // still in date is served without another refresh.
  const int refreshes = fake_.counters().refreshes;
  expect(200, "GET", "/api/auth/status");
  EXPECT_EQ(fake_.counters().refreshes, refreshes) << "a fresh access token was refreshed";

  // A new process: only the stored refresh token is left, and the status request restores the user.
  session_ = nullptr;
  // A second SessionManager over a new default store shares nothing in memory with the first. Only
  // the token the store saved carries over, so its first status call must refresh once (refreshes
  // + 1) to learn the user again.
  auto restarted = std::make_shared<SessionManager>(build_default_client, default_refresh_token_store());
  AccountRouteDeps deps;
  deps.session = [restarted] { return restarted; };
  http::Router auth;
  register_auth_routes(auth, deps);
  http::Router app;
  app.mount("/api/auth", auth);
  // A separate server carrying only the auth routes serves the second manager, so neither the
  // fixture's server nor its session takes part in this answer.
  corvantis::testing::RunningServer server(app);
  auto answer = corvantis::testing::send_request("GET", server.url("/api/auth/status"));
  EXPECT_EQ(Json::parse(answer.body)["user"]["user_id"], "u-ada");
  EXPECT_EQ(fake_.counters().refreshes, refreshes + 1);
}

// After one refresh the stored token differs from the one saved at sign-in. live_refresh_tokens
// staying at 1 shows the fake replaced the old token rather than adding a second.
TEST_F(AuthRoutesTest, RefreshRotatesTheSessionsTokens) {
  sign_in("u-ada");
  const auto before = store_->load();
  const int refreshes = fake_.counters().refreshes;
  Json status = expect(200, "POST", "/api/auth/refresh");
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(fake_.counters().refreshes, refreshes + 1);
  EXPECT_NE(store_->load(), before);
  EXPECT_EQ(fake_.live_refresh_tokens("u-ada"), 1);
}

// Online, sign-out is counted once by the fake and leaves no live token. Offline, the counter
// stays at 1, so the service was never called, yet the stored token and the session are still
// cleared and the route still answers ok.
TEST_F(AuthRoutesTest, SignOutRevokesAndClearsAndStillClearsWhenOffline) {
  sign_in("u-ada");
  EXPECT_EQ(expect(200, "POST", "/api/auth/signout"), (Json{{"ok", true}}));
  EXPECT_EQ(fake_.counters().signouts, 1);
  EXPECT_EQ(fake_.live_refresh_tokens("u-ada"), 0);
  EXPECT_FALSE(store_->load());
  EXPECT_EQ(expect(200, "GET", "/api/auth/status")["signed_in"], false);

  sign_in("u-ada");
  // The variable is set after sign_in so the second sign-in still reaches the fake; only the
  // sign-out runs offline.
  env_.set("CORVANTIS_OFFLINE", "1");
  EXPECT_EQ(expect(200, "POST", "/api/auth/signout"), (Json{{"ok", true}}));
  EXPECT_EQ(fake_.counters().signouts, 1);
  EXPECT_FALSE(store_->load());
  EXPECT_FALSE(session_->status().signed_in);
}

TEST_F(AuthRoutesTest, PreferencesComeInTheFixedEnvelope) {
  sign_in("u-ada");
  // With nothing stored in the fake, the route still answers the full envelope with defaults:
  // telemetry on, "en", and null override and timestamp.
  EXPECT_EQ(expect(200, "GET", "/api/account/preferences"), (Json{{"telemetry_opt_in", true},
                                                                  {"language", "en"},
                                                                  {"display_name_override", nullptr},
                                                                  {"updated_at", nullptr}}));
  // Values placed in the fake come back through the same envelope.
  fake_.set_preferences("u-ada", Json{{"telemetry_opt_in", false}, {"language", "de"}, {"display_name_override", "Ada"}});
  Json stored = expect(200, "GET", "/api/account/preferences");
  EXPECT_EQ(stored["telemetry_opt_in"], false);
  EXPECT_EQ(stored["language"], "de");
  EXPECT_EQ(stored["display_name_override"], "Ada");
}

// Each case checks the PUT body the fake received. Only known keys the request sets are sent, and
// an explicit null is forwarded as null. The unknown key is dropped, and an empty object forwards
// nothing but still answers 200.
TEST_F(AuthRoutesTest, AnUpdateForwardsExactlyTheKeysItSets) {
  sign_in("u-ada");
  fake_.set_preferences("u-ada", Json{{"language", "de"}, {"display_name_override", "Ada"}});
  struct Case {
    Json body;
    Json forwarded;  // null: nothing is sent
  };
  const std::vector<Case> cases = {
      {Json{{"language", "fr"}}, Json{{"language", "fr"}}},
      {Json{{"display_name_override", nullptr}}, Json{{"display_name_override", nullptr}}},
      {Json{{"telemetry_opt_in", false}, {"unknown", 1}}, Json{{"telemetry_opt_in", false}}},
      {Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    const auto puts_before = fake_.counters().preference_puts;
    const auto requests_before = fake_.requests().size();
    expect(200, "PUT", "/api/account/preferences", c.body);
    if (c.forwarded.is_null()) {
      EXPECT_EQ(fake_.counters().preference_puts, puts_before) << c.body;
      continue;
    }
    ASSERT_EQ(fake_.counters().preference_puts, puts_before + 1) << c.body;
    auto requests = fake_.requests();
    // Only requests recorded since this case began are scanned, and of those only PUTs. Any other
    // method the fake recorded in between is skipped.
    for (auto i = requests_before; i < requests.size(); ++i) {
      if (requests[i].method != "PUT") continue;
      EXPECT_EQ(Json::parse(requests[i].body), c.forwarded);
    }
  }
  // The end state shows each forwarded change applied in order: fr from the first case, the
  // override nulled by the second, and telemetry off from the third. The empty body changed
  // nothing.
  Json now = expect(200, "GET", "/api/account/preferences");
  EXPECT_EQ(now["language"], "fr");
  EXPECT_EQ(now["display_name_override"], nullptr);
  EXPECT_EQ(now["telemetry_opt_in"], false);

  // A value of the wrong type is refused with 422, and the first issue's loc names the field as
  // ["body", "language"].
  const Json issues = detail(422, "PUT", "/api/account/preferences", Json{{"language", 5}});
  EXPECT_EQ(issues[0]["loc"], Json::array({"body", "language"}));
}

TEST_F(AuthRoutesTest, ARefusedPreferenceCallIsRetriedOnceAfterARefresh) {
  sign_in("u-ada");
  // One 401 on the preferences GET leads to a refresh and a second GET that succeeds. So
  // preference_gets is 2, refreshes rise by one, and the default language comes back.
  fake_.fail_next("GET /v1/me/preferences", 401, R"({"error": "token_expired"})");
  const int refreshes = fake_.counters().refreshes;
  EXPECT_EQ(expect(200, "GET", "/api/account/preferences")["language"], "en");
  EXPECT_EQ(fake_.counters().refreshes, refreshes + 1);
  EXPECT_EQ(fake_.counters().preference_gets, 2);

  // When the refresh is refused too, the session ends and the answer says why.
  fake_.fail_next("GET /v1/me/preferences", 401, R"({"error": "token_expired"})");
  // With both the GET and the refresh refused, the route answers 401 refresh_failed and the
  // session and stored token are cleared. The following PUT then gets not_signed_in.
  fake_.fail_next("POST /v1/auth/refresh", 401, R"({"error": "invalid_refresh_token"})");
  EXPECT_EQ(detail(401, "GET", "/api/account/preferences"), "refresh_failed");
  EXPECT_FALSE(session_->status().signed_in);
  EXPECT_FALSE(store_->load());
  EXPECT_EQ(detail(401, "PUT", "/api/account/preferences", Json{{"language", "fr"}}), "not_signed_in");
}

// A service error passes through with its own status and a detail naming the path, the method, the
// status and the service's error code. Offline, the route answers 502 with detail offline.
TEST_F(AuthRoutesTest, PreferenceErrorsKeepTheServiceStatus) {
  sign_in("u-ada");
  fake_.fail_next("PUT /v1/me/preferences", 400, R"({"error": "bad_language"})");
  EXPECT_EQ(detail(400, "PUT", "/api/account/preferences", Json{{"language", "xx"}}),
            "/v1/me/preferences PUT returned 400: bad_language");
  env_.set("CORVANTIS_OFFLINE", "1");
  EXPECT_EQ(detail(502, "GET", "/api/account/preferences"), "offline");
}

}  // namespace
}  // namespace corvantis::account::test
