/*
 * Exercises the account client against an in-process fake account service that records every
 * request, can force the next answer on a route, hold refresh calls and expire tokens. A fixture
 * seeds three users and points a client at the fake's base address. Each test drives client calls
 * and then checks the fake's recorded requests, counters and state. Failing calls go through a
 * helper that captures the raised error, so its message, kind and status can be compared. A second
 * helper splits a URL's query into decoded pairs, keeping their order.
 */
#include "corvantis/account/account_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "core/scoped_env.h"
#include "corvantis/core/text.h"
#include "corvantis/http/request.h"
#include "fakes/fake_account_service.h"
#include "fakes/test_support.h"

namespace corvantis::account {
namespace {

using core::Json;
using corvantis::testing::FakeAccountService;
using corvantis::testing::FakeAccountUser;
using corvantis::testing::FakeReply;
using namespace std::chrono_literals;

// The error a call raises; fails the test when it raises none.
LicenseClientError raised(const std::function<void()>& call) {
  // Only LicenseClientError is caught here. Any other exception leaves the helper and fails the
  // test through gtest's own handling.
  try {
    call();
  } catch (const LicenseClientError& error) {
    return error;
  }
  // ADD_FAILURE is nonfatal, so the test keeps running. The placeholder error lets callers still
  // call what(), kind() or status_code() on the result, and their own comparisons then fail as
  // well.
  ADD_FAILURE() << "the call raised no LicenseClientError";
  return LicenseClientError("none");
}

// The query of a URL as decoded pairs, in order.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  // A URL without '?' yields an empty list. Otherwise the text after the first '?' is split on '&'
  // and each piece is cut at its first '='.
  auto mark = url.find('?');
  if (mark == std::string::npos) return out;
  for (const auto& pair : core::split(url.substr(mark + 1), '&')) {
    auto eq = pair.find('=');
    // Both decoded results are dereferenced without a check, so the helper expects every key and
    // value in the query to decode.
    out.emplace_back(*http::percent_decode(pair.substr(0, eq), true), *http::percent_decode(pair.substr(eq + 1), true));
  }
  return out;
}

// Members are built in declaration order: env, then fake, then client. The client's initializer
// reads fake.base_url(), which works only because fake is declared before client.
class AccountClientTest : public ::testing::Test {
 protected:
  // Every test gets a client aimed at the fake, using the default transport.
  AccountClientTest() : client(fake.base_url(), default_account_transport()) {
    // Both variables are cleared so each test starts online and with the built-in base address. A
    // test that needs either one sets it through env.
    env.unset("CORVANTIS_OFFLINE");
    env.unset("CORVANTIS_LICENSE_BASE_URL");
    // All three users start with no team. Tests that need a team create it through the fake or
    // through claim_team.
    fake.add_user(FakeAccountUser{"u-ada", "ada@example.com", "Ada Lovelace"});
    fake.add_user(FakeAccountUser{"u-bob", "bob@example.com", "Bob"});
    fake.add_user(FakeAccountUser{"u-carol", "carol@example.com", "Carol"});
  }

  // Takes tokens straight from the fake and keeps only the access token, which skips the browser
  // sign-in. RequestsCarryTheirHeaders shows that the fake records no request for this.
  std::string token_of(const std::string& user_id) { return fake.issue_tokens(user_id).access_token; }
  // An empty record list gives an empty string, so a comparison fails cleanly instead of reading
  // back() of an empty vector.
  std::string last_target() {
    auto requests = fake.requests();
    return requests.empty() ? "" : requests.back().target;
  }

  corvantis::testing::ScopedEnv env;
  FakeAccountService fake;
  LicenseClient client;
};

// Runs one full session: sign-in, code exchange, two refreshes, then sign-out. It checks that
// codes and rotated refresh tokens are single-use.
TEST_F(AccountClientTest, SignInExchangeRotatesRefreshTokensAndSignOutRevokesThem) {
  // The redirect already carries a query of its own, which must survive being embedded as one
  // parameter.
  const std::string url = client.build_authorize_url("github", "inst-1", "http://127.0.0.1:4567/auth/callback?nonce=ab");
  ASSERT_EQ(corvantis::testing::http_get(url).status, 200);  // the browser opens the sign-in page
  // The fake turns the start URL into a one-time code for the named user, standing in for the
  // provider's consent step.
  const std::string code = fake.authorize(url, "u-ada");

  const TokenPair first = client.exchange(code, "inst-1");
  EXPECT_EQ(first.user_id, "u-ada");
  EXPECT_EQ(first.email, "ada@example.com");
  EXPECT_EQ(first.display_name, "Ada Lovelace");
  EXPECT_EQ(first.access_token_expires_in, 900);
  EXPECT_GT(first.refresh_token_expires_in, 0);
  // The access token must consist of exactly three dot-separated segments.
  EXPECT_EQ(core::split(first.access_token, '.').size(), 3u);
  EXPECT_EQ(client.me(first.access_token)["user_id"], "u-ada");

  // Codes are single-use: the second exchange of the same code gets 400 invalid_grant. The client
  // reports it as client_error with the service's error field appended.
  LicenseClientError reused_code = raised([&] { client.exchange(code, "inst-1"); });
  EXPECT_EQ(std::string(reused_code.what()), "/v1/auth/exchange returned 400: invalid_grant");
  EXPECT_EQ(reused_code.kind(), "client_error");
  EXPECT_EQ(reused_code.status_code(), 400);

  // Each refresh returns a new refresh token and a new access token for the same user.
  const TokenPair second = client.refresh(first.refresh_token);
  EXPECT_NE(second.refresh_token, first.refresh_token);
  EXPECT_NE(second.access_token, first.access_token);
  EXPECT_EQ(second.user_id, "u-ada");
  // Replaying a rotated refresh token gives 401 with refresh_token_reused. For token routes the
  // client reports this as client_error, not unauthorized.
  LicenseClientError reused = raised([&] { client.refresh(first.refresh_token); });
  EXPECT_EQ(std::string(reused.what()), "/v1/auth/refresh returned 401: refresh_token_reused");
  EXPECT_EQ(reused.kind(), "client_error");

  // Sign-out revokes the session, which leaves the user with zero live refresh tokens.
  client.signout(second.refresh_token);
  EXPECT_EQ(fake.live_refresh_tokens("u-ada"), 0);
  EXPECT_EQ(raised([&] { client.refresh(second.refresh_token); }).status_code(), 401);
  // After sign-out the access token is also refused. The /v1/me route maps 401 to unauthorized and
  // adds no error suffix to its message.
  LicenseClientError revoked = raised([&] { client.me(second.access_token); });
  EXPECT_EQ(std::string(revoked.what()), "/v1/me returned 401");
  EXPECT_EQ(revoked.kind(), "unauthorized");
}

// Codes are bound to the installation that started sign-in.
TEST_F(AccountClientTest, ExchangeRefusesACodeFromAnotherInstallation) {
  const std::string url = client.build_authorize_url("google", "inst-1", "http://127.0.0.1:4567/auth/callback");
  const std::string code = fake.authorize(url, "u-bob");
  EXPECT_EQ(std::string(raised([&] { client.exchange(code, "inst-2"); }).what()),
            "/v1/auth/exchange returned 400: installation_mismatch");
  // The mismatched attempt does not consume the code, so the right installation can still exchange
  // it.
  EXPECT_EQ(client.exchange(code, "inst-1").user_id, "u-bob");
}

// The redirect holds '&', '=' and a space, and the installation id holds a space. Decoding the
// query back into exactly these pairs shows that each value was escaped as a single parameter.
TEST_F(AccountClientTest, AuthorizeUrlHasItsQueryKeysInOrderWithTheInviteLast) {
  const std::string redirect = "http://127.0.0.1:4567/auth/callback?nonce=0f&x=a b";
  const std::string plain = client.build_authorize_url("github", "inst 1", redirect);
  EXPECT_TRUE(plain.starts_with(fake.base_url() + "/v1/auth/start?")) << plain;
  EXPECT_EQ(query_of(plain), (std::vector<std::pair<std::string, std::string>>{
                                 {"provider", "github"}, {"installation_id", "inst 1"}, {"desktop_redirect", redirect}}));
  // The invite value itself contains '&' and '=', and it must still come back as one value in the
  // last position.
  const std::string invited = client.build_authorize_url("github", "inst 1", redirect, std::string("inv&tok=1"));
  EXPECT_EQ(query_of(invited), (std::vector<std::pair<std::string, std::string>>{{"provider", "github"},
                                                                                 {"installation_id", "inst 1"},
                                                                                 {"desktop_redirect", redirect},
                                                                                 {"invite", "inv&tok=1"}}));
  // The service reads the same values back.
  ASSERT_EQ(corvantis::testing::http_get(invited).status, 200);
  // The fake records what it parsed from the start request, so this checks the server-side
  // decoding as well.
  const auto sign_ins = fake.sign_ins();
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(sign_ins[0].desktop_redirect, redirect);
  EXPECT_EQ(sign_ins[0].invite, "inv&tok=1");
}

// An invite passed to build_authorize_url travels through sign-in. Exchanging the resulting code
// puts the user on the inviting team with the invited role.
TEST_F(AccountClientTest, AnInviteGivenAtSignInJoinsTheTeam) {
  const std::string team = fake.create_team("u-ada");
  const std::string invite = fake.seed_invite(team, "bob@example.com", "architect");
  const std::string url =
      client.build_authorize_url("github", "inst-1", "http://127.0.0.1:4567/auth/callback", invite);
  const TokenPair pair = client.exchange(fake.authorize(url, "u-bob"), "inst-1");
  EXPECT_EQ(fake.user("u-bob")->team_id, team);
  EXPECT_EQ(client.me(pair.access_token)["roles"], Json::array({"architect"}));
}

TEST_F(AccountClientTest, AutomaticSignInRedirectsToTheDesktopAndCanFollowItself) {
  std::vector<std::string> callbacks;
  std::mutex mutex;
  // The handler runs on the listener's thread, so pushes to callbacks are guarded by the mutex.
  corvantis::testing::NetFakeServer listener(
      [&](const corvantis::testing::NetFakeRequest& request, corvantis::testing::NetFakeConnection& connection) {
        {
          std::lock_guard lock(mutex);
          callbacks.push_back(request.target);
        }
        connection.respond(200, {{"Content-Type", "text/html"}}, "Signed in");
      });
  // With automatic sign-in the start request answers 302 straight to the desktop redirect. With
  // the flag set, the fake also requests that redirect itself, and that request is the single
  // callback the listener records.
  fake.sign_in_automatically_as("u-carol", true);
  const std::string url = client.build_authorize_url("github", "inst-1", listener.url("/auth/callback?nonce=9a"));
  const auto answer = corvantis::testing::http_get(url);
  // The test's own http_get does not follow the 302. It sees the redirect, and the fake's request
  // is the only one that reached the listener.
  EXPECT_EQ(answer.status, 302);
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(answer.header("location"), listener.url(callbacks[0]));
  // The code is appended to the existing query with '&', so the nonce stays first.
  ASSERT_TRUE(callbacks[0].starts_with("/auth/callback?nonce=9a&code=")) << callbacks[0];
  ASSERT_EQ(fake.callback_answers().size(), 1u);
  EXPECT_EQ(fake.callback_answers()[0].status, 200);
  // Index 0 is the nonce pair, so index 1 holds the code.
  const std::string code = query_of(callbacks[0])[1].second;
  EXPECT_EQ(client.exchange(code, "inst-1").user_id, "u-carol");
}

// A start request whose redirect points off the loopback host is refused with 400 before any
// sign-in is recorded.
TEST_F(AccountClientTest, SignInStartRefusesARedirectOffLoopback) {
  const auto answer = corvantis::testing::http_get(
      client.build_authorize_url("github", "inst-1", "https://evil.example/auth/callback"));
  EXPECT_EQ(answer.status, 400);
  EXPECT_TRUE(fake.sign_ins().empty());
}

// Every operation's error statuses, forced on the service: message, kind and status.
TEST_F(AccountClientTest, ErrorStatusesMapToMessagesAndKinds) {
  const std::string token = token_of("u-ada");
  // A route is either a bare path or "METHOD path" when one path serves two methods, as
  // preferences does. fail_next matches on the same string.
  struct Case {
    std::string route;
    int status;
    std::string body;
    std::function<void()> call;
    std::string message;
    std::string kind;
  };
  // The lambdas capture client and token by reference and are reused across several rows.
  auto exchange = [&] { client.exchange("code-1", "inst"); };
  auto refresh = [&] { client.refresh("rt-1"); };
  auto put_preferences = [&] { client.put_preferences(token, Json{{"language", "de"}}); };
  auto upload = [&] { client.upload_usage(token, Json::array({Json{{"event", "x"}}})); };
  auto members = [&] { client.list_members(token); };
  auto roles = [&] { client.set_member_roles(token, "u-bob", {"business"}, std::nullopt); };
  auto invite = [&] { client.invite_member(token, "x@example.com", "developer"); };
  auto invites = [&] { client.list_invites(token); };
  auto remove = [&] { client.remove_member(token, "u-bob"); };
  auto revoke = [&] { client.revoke_invite(token, "inv-secret-1"); };
  auto join = [&] { client.join_team(token, "inv-secret-1"); };
  // Exchange, refresh, preferences PUT and usage errors append the error field, or "unknown" when
  // it is missing. Other routes report only the status. A 401 maps to unauthorized on /v1/me,
  // preferences and usage, to client_error on token routes, and to server_error on team routes.
  // Team routes map 403, 404, 409 and 400 to fixed texts and kinds. Remove uses the error field as
  // its message. Revoke shows <token> in place of the invite.
  const std::vector<Case> cases = {
      {"/v1/auth/exchange", 400, R"({"error":"bad_code"})", exchange, "/v1/auth/exchange returned 400: bad_code", "client_error"},
      {"/v1/auth/exchange", 400, "{}", exchange, "/v1/auth/exchange returned 400: unknown", "client_error"},
      {"/v1/auth/exchange", 201, "{}", exchange, "/v1/auth/exchange returned 201: unknown", "client_error"},
      {"/v1/auth/exchange", 503, R"({"error":"down"})", exchange, "/v1/auth/exchange returned 503: down", "server_error"},
      {"/v1/auth/refresh", 401, R"({"error":"expired"})", refresh, "/v1/auth/refresh returned 401: expired", "client_error"},
      {"/v1/auth/refresh", 500, "", refresh, "/v1/auth/refresh returned 500: unknown", "server_error"},
      {"/v1/auth/signout", 500, "", [&] { client.signout("rt-1"); }, "signout failed: 500", "server_error"},
      {"/v1/auth/claim-team", 409, "{}", [&] { client.claim_team(token); }, "claim-team failed: 409", "server_error"},
      {"/v1/me", 401, "{}", [&] { client.me(token); }, "/v1/me returned 401", "unauthorized"},
      {"/v1/me", 404, "{}", [&] { client.me(token); }, "/v1/me returned 404", "server_error"},
      {"GET /v1/me/preferences", 401, "{}", [&] { client.get_preferences(token); }, "/v1/me/preferences GET returned 401", "unauthorized"},
      {"GET /v1/me/preferences", 500, "{}", [&] { client.get_preferences(token); }, "/v1/me/preferences GET returned 500", "server_error"},
      {"PUT /v1/me/preferences", 422, R"({"error":"bad_language"})", put_preferences, "/v1/me/preferences PUT returned 422: bad_language", "client_error"},
      {"PUT /v1/me/preferences", 401, "{}", put_preferences, "/v1/me/preferences PUT returned 401: unknown", "unauthorized"},
      {"PUT /v1/me/preferences", 502, "{}", put_preferences, "/v1/me/preferences PUT returned 502: unknown", "server_error"},
      {"/v1/usage", 400, R"({"error":"too_many"})", upload, "/v1/usage returned 400: too_many", "client_error"},
      {"/v1/usage", 401, "{}", upload, "/v1/usage returned 401: unknown", "unauthorized"},
      {"/v1/usage", 500, "{}", upload, "/v1/usage returned 500: unknown", "server_error"},
      {"/v1/team/members", 403, "{}", members, "forbidden", "forbidden"},
      {"/v1/team/members", 401, "{}", members, "/v1/team/members returned 401", "server_error"},
      {"/v1/users/u-bob/roles", 403, "{}", roles, "forbidden", "forbidden"},
      {"/v1/users/u-bob/roles", 404, "{}", roles, "/v1/users/u-bob/roles returned 404", "server_error"},
      {"/v1/team/invite", 403, "{}", invite, "forbidden", "forbidden"},
      {"/v1/team/invite", 400, R"({"error":"invalid_email"})", invite, "bad request", "bad_request"},
      {"/v1/team/invite", 500, "{}", invite, "/v1/team/invite returned 500", "server_error"},
      {"/v1/team/invites", 403, "{}", invites, "forbidden", "forbidden"},
      {"/v1/team/invites", 502, "{}", invites, "/v1/team/invites returned 502", "server_error"},
      {"/v1/team/members/u-bob", 403, "{}", remove, "forbidden", "forbidden"},
      {"/v1/team/members/u-bob", 404, "{}", remove, "not found", "not_found"},
      {"/v1/team/members/u-bob", 400, R"({"error":"last_admin"})", remove, "last_admin", "bad_request"},
      {"/v1/team/members/u-bob", 400, "{}", remove, "bad_request", "bad_request"},
      {"/v1/team/members/u-bob", 500, "{}", remove, "/v1/team/members/u-bob DELETE returned 500", "server_error"},
      {"/v1/team/invites/inv-secret-1", 403, "{}", revoke, "forbidden", "forbidden"},
      {"/v1/team/invites/inv-secret-1", 404, "{}", revoke, "not found", "not_found"},
      {"/v1/team/invites/inv-secret-1", 500, "{}", revoke, "/v1/team/invites/<token> DELETE returned 500", "server_error"},
      {"/v1/team/join", 409, "{}", join, "already on a team", "conflict"},
      {"/v1/team/join", 404, "{}", join, "invite not found or expired", "not_found"},
      {"/v1/team/join", 403, "{}", join, "forbidden", "forbidden"},
      {"/v1/team/join", 500, "{}", join, "/v1/team/join returned 500", "server_error"},
  };
  // Each case arms one forced answer, makes a single call, and checks message, kind and status
  // together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + std::to_string(c.status));
    fake.fail_next(c.route, c.status, c.body);
    LicenseClientError error = raised(c.call);
    EXPECT_EQ(std::string(error.what()), c.message);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.status_code(), c.status);
  }
}

// Each operation accepts only its own success status. /v1/me treats 204 as a server_error.
TEST_F(AccountClientTest, SuccessStatusesOtherThanTheOperationsOwnAreErrors) {
  const std::string token = token_of("u-ada");
  fake.fail_next("/v1/me", 204, "");
  EXPECT_EQ(raised([&] { client.me(token); }).kind(), "server_error");
  // fail_next with a 2xx status works as a canned answer, and claim_team accepts 201 with its
  // body.
  fake.fail_next("/v1/auth/claim-team", 201, R"({"team_id":"t-9"})");
  EXPECT_EQ(client.claim_team(token)["team_id"], "t-9");
}

// Sign-out raises only for statuses of 500 and above, as the 500 row in the table shows.
TEST_F(AccountClientTest, SignOutTreatsEveryAnswerBelow500AsDone) {
  // The fake answers 401 for an unknown refresh token, and sign-out still succeeds.
  EXPECT_NO_THROW(client.signout("rt-never-issued"));  // the service answers 401
  EXPECT_EQ(fake.counters().signouts, 1);
  fake.fail_next("/v1/auth/signout", 404, "");
  EXPECT_NO_THROW(client.signout("rt-never-issued"));
  EXPECT_EQ(fake.counters().signouts, 2);  // a forced answer counts at its route too
}

// get_approval returns the response for every status instead of raising. Its body is always an
// object: a non-object or non-JSON body is wrapped under "raw", and an empty body becomes an empty
// object. For example, "[1,2]" becomes {"raw":[1,2]}.
TEST_F(AccountClientTest, AnswerBodiesAreObjects) {
  const std::string token = token_of("u-ada");
  const std::string page = "<html><body>Bad gateway</body></html>";
  struct Case {
    int status;
    std::string body;
    Json expected;
  };
  const std::vector<Case> cases = {
      {502, page, Json{{"raw", page}}},
      {200, "[1,2]", Json{{"raw", Json::array({1, 2})}}},
      {200, "\"text\"", Json{{"raw", "text"}}},
      {404, "", Json::object()},
      {409, R"({"error":"already_decided"})", Json{{"error", "already_decided"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake.fail_next("/v1/approvals/apr_1", c.status, c.body);
    const HttpResponse response = client.get_approval(token, "apr_1");
    EXPECT_EQ(response.status_code, c.status);
    EXPECT_EQ(response.body, c.expected);
  }
}

// Optional fields missing from a refresh answer become empty strings, and a missing refresh
// lifetime becomes 0.
TEST_F(AccountClientTest, RefreshWithoutAUserGivesEmptyUserFields) {
  fake.fail_next("/v1/auth/refresh", 200, R"({"access_token":"a.b.c","refresh_token":"rt-2","access_token_expires_in":60})");
  const TokenPair pair = client.refresh("rt-1");
  EXPECT_EQ(pair.access_token, "a.b.c");
  EXPECT_EQ(pair.refresh_token, "rt-2");
  EXPECT_EQ(pair.access_token_expires_in, 60);
  EXPECT_EQ(pair.refresh_token_expires_in, 0);
  EXPECT_EQ(pair.user_id, "");
  EXPECT_EQ(pair.email, "");
  EXPECT_EQ(pair.display_name, "");
}

TEST_F(AccountClientTest, RequestsCarryTheirHeaders) {
  const std::string token = token_of("u-ada");
  // Only these three client calls are recorded. Issuing tokens directly on the fake adds no
  // request, which the count of 3 confirms.
  client.refresh(fake.issue_tokens("u-ada").refresh_token);
  client.me(token);
  client.put_preferences(token, Json{{"language", "fr"}});
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.header("accept"), "application/json");
    // Every request sends a JSON Accept header and the same fixed user agent, whatever its method.
    EXPECT_EQ(request.header("user-agent"), "Corvantis-Desktop/0.2.12 (https://corvantis.app)");
  }
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // This is the refresh POST, which sends a JSON body with no bearer.
  EXPECT_EQ(requests[0].header("authorization"), "");  // token operations carry no bearer
  // This is the /v1/me GET, which sends a bearer but no body.
  EXPECT_EQ(requests[1].header("content-type"), "");   // no body
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + token);
  EXPECT_EQ(requests[2].header("content-type"), "application/json");
  EXPECT_EQ(Json::parse(requests[2].body), (Json{{"language", "fr"}}));
}

// Every client operation, approvals included, must raise before any network access when the
// offline variable is set.
TEST_F(AccountClientTest, OfflineSendsNothing) {
  // A padded, mixed-case value still switches offline mode on. The client was built before this
  // line, so the setting is read at call time.
  env.set("CORVANTIS_OFFLINE", " Enabled ");
  const std::string token = "a.b.c";
  const std::vector<std::function<void()>> calls = {
      [&] { client.exchange("code", "inst"); },
      [&] { client.refresh("rt"); },
      [&] { client.signout("rt"); },
      [&] { client.claim_team(token); },
      [&] { client.me(token); },
      [&] { client.get_preferences(token); },
      [&] { client.put_preferences(token, Json::object()); },
      [&] { client.upload_usage(token, Json::array()); },
      [&] { client.list_members(token); },
      [&] { client.set_member_roles(token, "u-bob", {"admin"}, true); },
      [&] { client.invite_member(token, "x@example.com", "developer"); },
      [&] { client.list_invites(token); },
      [&] { client.remove_member(token, "u-bob"); },
      [&] { client.revoke_invite(token, "inv"); },
      [&] { client.join_team(token, "inv"); },
      [&] { client.create_approval(token, Json::object()); },
      [&] { client.list_pending_approvals(token); },
      [&] { client.get_approval(token, "apr_1"); },
      [&] { client.approve_approval(token, "apr_1", Json::object()); },
      [&] { client.reject_approval(token, "apr_1", Json::object()); },
      [&] { client.dismiss_approval(token, "apr_1"); },
  };
  // The lambdas have no names, so the index labels each failure.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    LicenseClientError error = raised(calls[i]);
    EXPECT_EQ(std::string(error.what()), "offline");
    EXPECT_EQ(error.kind(), "offline");
    EXPECT_FALSE(error.status_code().has_value());
  }
  // A zero request counter shows that no call reached the fake.
  EXPECT_EQ(fake.counters().requests, 0);
  // The value "off" disables offline mode for the same client, and sign-out then goes out again.
  env.set("CORVANTIS_OFFLINE", "off");
  EXPECT_NO_THROW(client.signout("rt"));
}

// Transport failures become network errors with no status, and their texts never include tokens,
// codes or invites.
TEST_F(AccountClientTest, ConnectionFailuresAreNetworkErrorsWithoutSecrets) {
  const std::string invite = "inv-very-secret-token";
  const std::string token = token_of("u-ada");
  // A port with nothing listening makes the connection fail at once.
  LicenseClient unreachable("http://127.0.0.1:" + std::to_string(corvantis::testing::free_port()),
                            default_account_transport());
  LicenseClientError refused = raised([&] { unreachable.revoke_invite(token, invite); });
  EXPECT_EQ(refused.kind(), "network");
  EXPECT_FALSE(refused.status_code().has_value());
  EXPECT_TRUE(std::string(refused.what()).starts_with("network error: ")) << refused.what();

  // This is the fake's own switch, separate from the offline variable. Requests are sent and then
  // dropped without an answer.
  fake.set_offline(true);  // the service closes every connection unanswered
  for (const auto& call : std::vector<std::function<void()>>{[&] { client.revoke_invite(token, invite); },
                                                             [&] { client.exchange("code-secret", "inst"); }}) {
    LicenseClientError dropped = raised(call);
    EXPECT_EQ(dropped.kind(), "network");
    const std::string text = dropped.what();
    EXPECT_TRUE(text.starts_with("network error: ")) << text;
    // Each error text is checked against all three secrets, not just the one the call used.
    for (const std::string& secret : {invite, token, std::string("code-secret")})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// When the service echoes a secret in its error field, the client replaces it with <redacted>
// before building the message.
TEST_F(AccountClientTest, SecretsEchoedByTheServiceStayOutOfErrorTexts) {
  const std::string token = token_of("u-ada");
  const std::string refresh = fake.issue_tokens("u-ada").refresh_token;
  fake.fail_next("/v1/auth/refresh", 401, Json{{"error", "token " + refresh + " is revoked"}}.dump());
  const std::string refresh_text = raised([&] { client.refresh(refresh); }).what();
  EXPECT_EQ(refresh_text, "/v1/auth/refresh returned 401: token <redacted> is revoked");
  // Only absence is checked here, so the exact replacement text is left open.
  fake.fail_next("PUT /v1/me/preferences", 400, Json{{"error", "bad bearer " + token}}.dump());
  const std::string put_text = raised([&] { client.put_preferences(token, Json::object()); }).what();
  EXPECT_EQ(put_text.find(token), std::string::npos) << put_text;
  fake.fail_next("/v1/team/members/u-bob", 400, Json{{"error", "cannot remove with " + token}}.dump());
  const std::string remove_text = raised([&] { client.remove_member(token, "u-bob"); }).what();
  // Remove uses the error field as its whole message, and redaction applies to it as well.
  EXPECT_EQ(remove_text, "cannot remove with <redacted>");
}

// Caller-supplied ids are percent-encoded into a single path segment. '/' becomes %2F and '?'
// becomes %3F, so the id cannot add segments or a query. Lone dots become %2E, so they cannot act
// as dot segments. '%' becomes %25, so pre-encoded text stays literal.
TEST_F(AccountClientTest, IdentifiersTravelAsOnePathSegment) {
  const std::string token = token_of("u-ada");
  // A team is created so the admin reaches each route and gets 404 for the unknown ids, rather
  // than a 403 for lacking a team.
  fake.create_team("u-ada");
  struct Case {
    std::string id;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"a/../b?x", "a%2F..%2Fb%3Fx"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"u-bob#frag", "u-bob%23frag"},
      {"x%2F..", "x%252F.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    LicenseClientError roles = raised([&] { client.set_member_roles(token, c.id, {"business"}, std::nullopt); });
    EXPECT_EQ(last_target(), "/v1/users/" + c.encoded + "/roles");
    // The role-update message embeds the encoded path, not the raw id.
    EXPECT_EQ(std::string(roles.what()), "/v1/users/" + c.encoded + "/roles returned 404");
    EXPECT_EQ(raised([&] { client.remove_member(token, c.id); }).kind(), "not_found");
    EXPECT_EQ(last_target(), "/v1/team/members/" + c.encoded);
    // Approve returns the 404 response instead of raising, like the other approval calls.
    EXPECT_EQ(client.approve_approval(token, c.id, Json::object()).status_code, 404);
    EXPECT_EQ(last_target(), "/v1/approvals/" + c.encoded + "/approve");
    EXPECT_EQ(raised([&] { client.revoke_invite(token, c.id); }).kind(), "not_found");
    EXPECT_EQ(last_target(), "/v1/team/invites/" + c.encoded);
  }
  // An empty id is refused locally with bad_request. The unchanged counter shows that nothing was
  // sent.
  const int before = fake.counters().requests;
  LicenseClientError empty = raised([&] { client.get_approval(token, ""); });
  EXPECT_EQ(empty.kind(), "bad_request");
  EXPECT_EQ(raised([&] { client.remove_member(token, ""); }).kind(), "bad_request");
  EXPECT_EQ(fake.counters().requests, before);
}

// Any 3xx is treated as a final answer. The client must not contact the Location target.
TEST_F(AccountClientTest, RedirectsAreAnswersAndNeverFollowed) {
  corvantis::testing::NetFakeServer elsewhere(
      [](const corvantis::testing::NetFakeRequest&, corvantis::testing::NetFakeConnection& connection) {
        connection.respond(200, {{"Content-Type", "application/json"}}, "{}");
      });
  corvantis::testing::NetFakeServer moved(
      [&](const corvantis::testing::NetFakeRequest&, corvantis::testing::NetFakeConnection& connection) {
        connection.respond(307, {{"Location", elsewhere.url("/v1/me")}}, "");
      });
  // Passing an empty path gives the server's base address.
  LicenseClient to_moved(moved.url(""), default_account_transport());
  LicenseClientError error = raised([&] { to_moved.me("a.b.c"); });
  EXPECT_EQ(std::string(error.what()), "/v1/me returned 307");
  EXPECT_EQ(to_moved.get_approval("a.b.c", "apr_1").status_code, 307);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// One trailing slash is stripped from a base address passed to the constructor, and the stripped
// form is used for request paths and sign-in URLs.
TEST_F(AccountClientTest, BaseAddressLosesItsTrailingSlash) {
  LicenseClient slashed(fake.base_url() + "/", default_account_transport());
  EXPECT_EQ(slashed.base_url(), fake.base_url());
  slashed.me(token_of("u-ada"));
  EXPECT_EQ(last_target(), "/v1/me");
  EXPECT_TRUE(slashed.build_authorize_url("github", "i", "r").starts_with(fake.base_url() + "/v1/auth/start?"));

  // With the variable unset or blank, license_base_url falls back to its built-in address.
  EXPECT_EQ(license_base_url(), "https://account.corvantis.app");
  env.set("CORVANTIS_LICENSE_BASE_URL", "  ");
  EXPECT_EQ(license_base_url(), "https://account.corvantis.app");
  // Repeated trailing slashes are all removed from the variable's value.
  env.set("CORVANTIS_LICENSE_BASE_URL", fake.base_url() + "//");
  EXPECT_EQ(license_base_url(), fake.base_url());
  // The default client picks up the address from the variable, so it talks to the fake.
  auto built = build_default_client();
  EXPECT_EQ(built->base_url(), fake.base_url());
  EXPECT_EQ(built->me(token_of("u-bob"))["user_id"], "u-bob");
}

TEST_F(AccountClientTest, TeamMembershipRolesAndInvitations) {
  const std::string ada = token_of("u-ada");
  const std::string bob = token_of("u-bob");
  // The first claim creates a team with the caller as admin. A second claim reports the existing
  // team instead of creating another.
  const Json claimed = client.claim_team(ada);
  EXPECT_EQ(claimed["already_had_team"], false);
  const std::string team = claimed["team_id"];
  EXPECT_EQ(client.claim_team(ada)["already_had_team"], true);

  // Input is checked before permission: a malformed email gives bad_request, while a caller with
  // no team gets forbidden.
  EXPECT_EQ(raised([&] { client.invite_member(ada, "not-an-email", "developer"); }).kind(), "bad_request");
  EXPECT_EQ(raised([&] { client.invite_member(bob, "bob@example.com", "developer"); }).kind(), "forbidden");
  const Json invite = client.invite_member(ada, "bob@example.com", "developer");
  const std::string invite_token = invite["token"];
  EXPECT_EQ(client.list_invites(ada)["invites"].size(), 1u);

  // Joining consumes the invite, so a second join is a conflict and the pending list empties.
  EXPECT_EQ(client.join_team(bob, invite_token)["team_id"], team);
  EXPECT_EQ(raised([&] { client.join_team(bob, invite_token); }).kind(), "conflict");
  EXPECT_TRUE(client.list_invites(ada)["invites"].empty());
  EXPECT_EQ(client.list_members(bob)["members"].size(), 2u);
  // A user on no team is forbidden from listing members.
  EXPECT_EQ(raised([&] { client.list_members(token_of("u-carol")); }).kind(), "forbidden");

  // Passing true for the last argument grants self-approval along with the roles.
  const Json member = client.set_member_roles(ada, "u-bob", {"business", "developer"}, true);
  EXPECT_EQ(member["roles"], Json::array({"business", "developer"}));
  EXPECT_EQ(member["self_approve_allowed"], true);
  EXPECT_EQ(raised([&] { client.set_member_roles(bob, "u-ada", {"developer"}, std::nullopt); }).kind(), "forbidden");

  // The only admin cannot remove itself, and the service's last_admin field becomes the message.
  LicenseClientError self = raised([&] { client.remove_member(ada, "u-ada"); });
  EXPECT_EQ(std::string(self.what()), "last_admin");
  EXPECT_EQ(self.kind(), "bad_request");
  EXPECT_EQ(raised([&] { client.remove_member(ada, "u-nobody"); }).kind(), "not_found");

  // A negative lifetime seeds an invite that has already expired.
  const std::string expired = fake.seed_invite(team, "carol@example.com", "developer", -1s);
  LicenseClientError stale = raised([&] { client.join_team(token_of("u-carol"), expired); });
  EXPECT_EQ(std::string(stale.what()), "invite not found or expired");
  EXPECT_EQ(stale.kind(), "not_found");
  const std::string pending = client.invite_member(ada, "carol@example.com", "architect")["token"];
  // A revoked invite is gone: revoking it again or joining with it both give not_found.
  EXPECT_EQ(client.revoke_invite(ada, pending)["revoked"], true);
  EXPECT_EQ(raised([&] { client.revoke_invite(ada, pending); }).kind(), "not_found");
  EXPECT_EQ(raised([&] { client.join_team(token_of("u-carol"), pending); }).kind(), "not_found");

  EXPECT_EQ(client.remove_member(ada, "u-bob")["removed"], "u-bob");
  EXPECT_TRUE(fake.user("u-bob")->team_id.empty());
}

// Approval decisions return responses with their status instead of raising.
TEST_F(AccountClientTest, ApprovalsAreDecidedOnlyByTheAssigneeRole) {
  const std::string team = fake.create_team("u-ada");
  fake.add_to_team(team, "u-bob", {"developer"});
  fake.add_to_team(team, "u-carol", {"business"});
  const std::string ada = token_of("u-ada");
  const std::string bob = token_of("u-bob");
  const std::string carol = token_of("u-carol");

  // The assignee role decides who may approve, regardless of team admin rights.
  const HttpResponse created = client.create_approval(
      bob, Json{{"description", "Ship the PRD"}, {"assignee_role", "business"}, {"metadata", {{"thread_id", "t-1"}}}});
  ASSERT_EQ(created.status_code, 201);
  const std::string id = created.body["id"];
  EXPECT_EQ(client.get_approval(ada, id).body["description"], "Ship the PRD");
  EXPECT_EQ(client.list_pending_approvals(carol).body["approvals"].size(), 1u);

  const HttpResponse refused = client.approve_approval(ada, id, Json::object());  // admin, not business
  EXPECT_EQ(refused.status_code, 403);
  EXPECT_EQ(refused.body["error"], "forbidden");
  const HttpResponse approved = client.approve_approval(carol, id, Json{{"note", "fine"}});
  EXPECT_EQ(approved.status_code, 200);
  EXPECT_EQ(approved.body["status"], "approved");
  EXPECT_EQ(approved.body["note"], "fine");
  // A decided record cannot be decided again. Rejecting after approval gives 409.
  const HttpResponse twice = client.reject_approval(carol, id, Json::object());
  EXPECT_EQ(twice.status_code, 409);
  EXPECT_EQ(twice.body["error"], "already_decided");
  EXPECT_TRUE(client.list_pending_approvals(carol).body["approvals"].empty());

  // The requester may decide a record of a role they hold only with self-approval allowed.
  const std::string own = client.create_approval(carol, Json{{"assignee_role", "business"}}).body["id"];
  // The requester holds the assignee role, but without self-approval the decision is refused.
  EXPECT_EQ(client.reject_approval(carol, own, Json::object()).status_code, 403);
  // This user is built with the business role, the team id and self-approval enabled, so it can
  // decide its own record.
  fake.add_user(FakeAccountUser{"u-dan", "dan@example.com", "Dan", {"business"}, team, true});
  const std::string dan_token = token_of("u-dan");
  const std::string dans = client.create_approval(dan_token, Json{{"assignee_role", "business"}}).body["id"];
  EXPECT_EQ(client.reject_approval(dan_token, dans, Json::object()).body["status"], "rejected");

  // A record with no assignee role can be dismissed by its requester.
  const std::string anyone = client.create_approval(bob, Json{{"description", "any"}}).body["id"];
  EXPECT_EQ(client.dismiss_approval(bob, anyone).body["dismissed"], true);
  EXPECT_EQ(client.list_pending_approvals(bob).body["approvals"].size(), 1u);  // only `own` is left
  EXPECT_EQ(client.get_approval(ada, "apr_999").status_code, 404);
  // Four records were created: bob's, carol's own, dan's, and the one with no assignee role.
  EXPECT_EQ(fake.counters().approvals_created, 4);
}

TEST_F(AccountClientTest, PreferencesUpdatePartiallyAndNullClears) {
  const std::string token = token_of("u-ada");
  // A user with no stored preferences gets an empty object.
  EXPECT_EQ(client.get_preferences(token), Json::object());
  const Json first = client.put_preferences(token, Json{{"language", "de"}, {"telemetry_opt_in", false}});
  EXPECT_EQ(first["language"], "de");
  EXPECT_EQ(first["telemetry_opt_in"], false);
  ASSERT_TRUE(first["updated_at"].is_string());
  // Updates merge by key. A null value removes that key, while unnamed keys such as
  // telemetry_opt_in keep their values.
  const Json second = client.put_preferences(token, Json{{"language", nullptr}, {"display_name_override", "A."}});
  EXPECT_FALSE(second.contains("language"));
  EXPECT_EQ(second["telemetry_opt_in"], false);
  EXPECT_EQ(second["display_name_override"], "A.");
  EXPECT_TRUE(second["updated_at"].is_string());
  EXPECT_EQ(client.get_preferences(token), second);
  EXPECT_EQ(fake.preferences("u-ada"), second);
  // A value of the wrong type is refused, and the client reports it as client_error.
  EXPECT_EQ(raised([&] { client.put_preferences(token, Json{{"language", 3}}); }).kind(), "client_error");
}

TEST_F(AccountClientTest, UsageEventsAreKept) {
  const std::string token = token_of("u-ada");
  const Json events = Json::array({Json{{"kind", "turn"}, {"tokens", 12}}, Json{{"kind", "tool"}}});
  // The service reports how many events it accepted, and the fake keeps them in order.
  EXPECT_EQ(client.upload_usage(token, events)["accepted"], 2);
  EXPECT_EQ(fake.usage_events(), (std::vector<Json>{events[0], events[1]}));
}

TEST_F(AccountClientTest, AccessTokensExpire) {
  // A zero lifetime makes every token issued from now on expire at once.
  fake.set_access_token_lifetime(0s);
  // The user is copied so its email can be compared later.
  const FakeAccountUser ada = *fake.user("u-ada");
  const std::string expired = fake.issue_tokens("u-ada").access_token;
  LicenseClientError error = raised([&] { client.me(expired); });
  EXPECT_EQ(error.kind(), "unauthorized");
  // The fake records each access token it refused, so this checks that the expired one was the
  // cause.
  EXPECT_EQ(fake.refused_access_tokens(), std::vector<std::string>{expired});

  fake.set_access_token_lifetime(900s);
  const std::string fresh = fake.issue_tokens("u-ada").access_token;
  EXPECT_EQ(client.me(fresh)["email"], ada.email);
  // This ends tokens that were already issued, not only future ones.
  fake.expire_access_tokens();
  EXPECT_EQ(raised([&] { client.me(fresh); }).status_code(), 401);
}

TEST_F(AccountClientTest, ARefreshHeldUntilAfterSignOutIsRefused) {
  const std::string refresh = fake.issue_tokens("u-ada").refresh_token;
  // Refresh requests now wait inside the fake until release_refreshes is called.
  fake.hold_refreshes();
  std::optional<LicenseClientError> late;
  std::thread refresher([&] {
    try {
      client.refresh(refresh);
    } catch (const LicenseClientError& error) {
      late = error;
    }
  });
  // Waits until the refresh is parked in the fake, so the sign-out below surely comes first.
  ASSERT_TRUE(fake.wait_for_refreshes(1, 5s));
  client.signout(refresh);
  fake.release_refreshes();
  // Joining before reading late makes the thread's write visible here.
  refresher.join();
  ASSERT_TRUE(late.has_value());
  // A token revoked while its refresh was in flight gives refresh_token_revoked, not
  // refresh_token_reused.
  EXPECT_EQ(std::string(late->what()), "/v1/auth/refresh returned 401: refresh_token_revoked");
}

// Six refreshes of one token are released together. Exactly one may rotate it, and the rest must
// see reuse.
TEST_F(AccountClientTest, ConcurrentRefreshesOfOneTokenRotateItOnce) {
  const std::string refresh = fake.issue_tokens("u-ada").refresh_token;
  fake.hold_refreshes();
  constexpr int kCallers = 6;
  std::mutex mutex;
  std::vector<std::string> outcomes;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      std::string outcome;
      try {
        outcome = client.refresh(refresh).user_id;
      } catch (const LicenseClientError& error) {
        outcome = error.what();
      }
      std::lock_guard lock(mutex);
      outcomes.push_back(outcome);
    });
  // Waiting until all six are parked makes them race at release rather than run one after another.
  ASSERT_TRUE(fake.wait_for_refreshes(kCallers, 10s));
  fake.release_refreshes();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "u-ada"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "/v1/auth/refresh returned 401: refresh_token_reused"),
            kCallers - 1);
  // After the race only the single rotated token stays live.
  EXPECT_EQ(fake.live_refresh_tokens("u-ada"), 1);
}

// Both proxy routes refuse an invalid bearer with 401 before the model fake sees any request.
TEST_F(AccountClientTest, ModelProxyNeedsTheSessionToken) {
  const std::string token = token_of("u-ada");
  const std::string request = R"({"model":"claude-opus-4-7","max_tokens":10,"stream":true,"messages":[]})";
  // This queued reply is used by the first accepted call, because the refused calls never reach
  // the model fake.
  fake.model().enqueue(FakeReply::text("hello there"));
  for (const std::string& path : {std::string("/v1/messages"), std::string("/v1/proxy/openai/v1/chat/completions")}) {
    SCOPED_TRACE(path);
    const auto refused = corvantis::testing::http_request(
        {"POST", fake.base_url() + path, {{"Authorization", "Bearer not-a-token"}, {"Content-Type", "application/json"}}, request});
    EXPECT_EQ(refused.status, 401);
  }
  EXPECT_TRUE(fake.model().requests().empty());

  const auto answer = corvantis::testing::http_request(
      {"POST", fake.base_url() + "/v1/messages", {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, request});
  EXPECT_EQ(answer.status, 200);
  // The first route streams named events, so the body holds the message_start event and the reply
  // text.
  EXPECT_NE(answer.body.find("event: message_start"), std::string::npos);
  EXPECT_NE(answer.body.find("hello "), std::string::npos);
  fake.model().enqueue(FakeReply::text("hi"));
  // This route needs no Content-Type header, and its stream ends with the [DONE] data line.
  const auto azure = corvantis::testing::http_request({"POST", fake.base_url() + "/v1/proxy/azure/gpt-4o/chat/completions",
                                                       {{"Authorization", "Bearer " + token}}, request});
  EXPECT_EQ(azure.status, 200);
  EXPECT_NE(azure.body.find("data: [DONE]"), std::string::npos);
  ASSERT_EQ(fake.model().requests().size(), 2u);
  // The model fake receives the caller's bearer unchanged.
  EXPECT_EQ(fake.model().requests()[0].header("authorization"), "Bearer " + token);
  // Only the two accepted calls are counted as proxy calls.
  EXPECT_EQ(fake.counters().proxy_calls, 2);
}

}  // namespace
}  // namespace corvantis::account
