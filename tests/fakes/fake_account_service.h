// A stateful fake of the account service on 127.0.0.1: users and teams, browser sign-in with single-use
// codes, token refresh with rotation, sign-out, the signed-in user and their preferences, team roles
// and invitations, approval records, usage, diagnostics and feedback uploads and the hosted model
// proxy. What a client changes is kept, so a later call sees it.
//
// Point a client at it with CORVANTIS_LICENSE_BASE_URL = base_url().
//
// Tokens. Access tokens are JWT-shaped (header.payload.signature, base64url; the payload holds sub,
// email, name, roles, iat, exp and a unique jti; the signature is random) and expire after the access
// lifetime (default 900 s; 0 makes every new token expired at once). Every bearer route checks the
// token: unknown, revoked or expired answers 401 {"error": "invalid_token" | "token_expired"}. The roles
// claim is frozen at issue time, as on the real service: a role granted later shows after a refresh.
// Refresh tokens are opaque and rotate: each refresh answers a new pair and retires the old refresh
// token; sending a retired one again answers 401 {"error": "refresh_token_reused"}. Sign-out revokes the
// refresh token and every access token issued from it.
//
// Sign-in. GET /v1/auth/start records the query (provider, installation_id, desktop_redirect, invite)
// under a new state and, by default, answers 200 with a small sign-in page that names the state. A test
// then calls authorize(state or authorize URL, user id) for the code the browser would carry back, and
// plays the browser itself. With sign_in_automatically_as(user), /v1/auth/start instead answers 302 to
// desktop_redirect with code=<code> added to its query; with `fake_follows` the fake also requests that
// address itself before answering, and keeps the listener's answer (callback_answers()). POST
// /v1/auth/exchange accepts a code once, for the installation that started the flow; an invite given at
// start joins the user to the invite's team at the exchange.
//
// Teams and roles. Known roles: admin, business, architect, developer. A user outside a team holds the
// roles they were added with (default developer). claim-team makes the caller the admin of a new team
// (201), or answers 200 with already_had_team true. Only an admin may change roles, invite, list
// invitations, remove members or revoke invitations (403 {"error": "forbidden"} otherwise).
//
// Approvals. A record's assignee_role (default "any") says who may decide it: any team member for
// "any", else a user holding that role; the requester deciding a record of a specific role also needs
// self_approve_allowed. Deciding twice answers 409. Users see the records of their team (or their own
// when they have none); others answer 404.
//
// Knobs: fail_next(route, status, body) answers the next matching request with that status and body
// (JSON when it parses, else an HTML page); hold_refreshes() blocks refreshes until release_refreshes();
// set_offline(true) closes every connection without an answer.
//
// Thread-safe: requests are served one thread per connection; every public member may be called from
// any thread while requests are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "fakes/fake_model_provider.h"
#include "fakes/net_fake_server.h"

namespace corvantis::testing {

struct FakeAccountUser {
  std::string user_id;
  std::string email;
  std::string display_name;
  std::vector<std::string> roles = {"developer"};
  std::string team_id;  // empty: on no team
  bool self_approve_allowed = false;
};

// One GET /v1/auth/start (or authorize() of a URL that never reached the fake).
struct FakeAccountSignIn {
  std::string state;
  std::string provider;
  std::string installation_id;
  std::string desktop_redirect;
  std::string invite;  // empty when none
  std::string code;    // set by authorize()
};

struct FakeAccountInvite {
  std::string token;
  std::string team_id;
  std::string email;
  std::string role;
  long long expires_at = 0;  // Unix seconds
  bool used = false;
  bool revoked = false;
};

// What the fake issued; the counterpart of the client's token pair.
struct FakeAccountTokens {
  std::string access_token;
  std::string refresh_token;
};

struct FakeAccountCallbackAnswer {
  int status = 0;  // 0: the listener could not be reached
  std::string body;
};

// Requests counted at their route on arrival: forced, refused, held and invalid ones included.
struct FakeAccountCounters {
  int requests = 0;  // every request
  int starts = 0;
  int exchanges = 0;
  int refreshes = 0;
  int signouts = 0;
  int me = 0;
  int preference_gets = 0;
  int preference_puts = 0;
  int usage_uploads = 0;
  int unauthorized = 0;       // bearer routes answered 401 by the token check
  int approvals_created = 0;  // records created
  int proxy_calls = 0;        // model proxy requests that passed the token check
  int diagnostics_uploads = 0;
  int feedback_uploads = 0;
};

class FakeAccountService {
 public:
  FakeAccountService();
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  std::string base_url() const { return server_->url(""); }

  // Seeding, without HTTP.
  void add_user(FakeAccountUser user);
  // A new team with `admin_user_id` as its admin; returns the team id.
  std::string create_team(const std::string& admin_user_id);
  void add_to_team(const std::string& team_id, const std::string& user_id, std::vector<std::string> roles);
  // An invitation to the team; `lifetime` may be negative (already expired). Returns the token.
  std::string seed_invite(const std::string& team_id, const std::string& email, const std::string& role,
                          std::chrono::seconds lifetime = std::chrono::hours(24));
  // A fresh pair for the user, as if a sign-in had just finished.
  FakeAccountTokens issue_tokens(const std::string& user_id, const std::string& installation_id = "");
  void set_preferences(const std::string& user_id, core::Json preferences);

  // Sign-in. `state_or_url` is a state recorded by /v1/auth/start or an authorize URL (a URL that never
  // reached the fake is recorded as if it had). Returns the single-use code for `user_id`. Throws
  // std::invalid_argument for an unknown state or user.
  std::string authorize(const std::string& state_or_url, const std::string& user_id);
  // nullopt: back to the sign-in page.
  void sign_in_automatically_as(std::optional<std::string> user_id, bool fake_follows = true);

  // Knobs.
  void set_access_token_lifetime(std::chrono::seconds lifetime);
  // Every access token issued so far is expired from now on.
  void expire_access_tokens();
  // `route` is "METHOD /path" or "/path" (any method), matched against the request path without its
  // query. The next `count` matching requests get `status` and `body`.
  void fail_next(const std::string& route, int status, const std::string& body, int count = 1);
  void hold_refreshes();
  void release_refreshes();
  // True once `count` refresh requests have arrived in all; false when `limit` passed first.
  bool wait_for_refreshes(int count, std::chrono::milliseconds limit);
  void set_offline(bool offline);

  // The model behind the proxy: enqueue its replies and read the requests it served.
  FakeModelProvider& model() { return *model_; }

  // Inspection.
  FakeAccountCounters counters() const;
  std::vector<NetFakeRequest> requests() const { return server_->requests(); }
  std::optional<FakeAccountUser> user(const std::string& user_id) const;
  std::vector<FakeAccountSignIn> sign_ins() const;
  std::vector<FakeAccountInvite> invites() const;
  std::vector<core::Json> approvals() const;  // every record, in creation order
  core::Json preferences(const std::string& user_id) const;  // {} when none stored
  std::vector<core::Json> usage_events() const;
  // Accepted POST /v1/diagnostics:upload bodies (ticket_id, manifest, note, payload_b64), in order.
  std::vector<core::Json> diagnostics_uploads() const;
  // Accepted POST /v1/feedback bodies, in order.
  std::vector<core::Json> feedback() const;
  std::vector<FakeAccountCallbackAnswer> callback_answers() const;
  // Refresh tokens that a refresh would still accept, for the user.
  int live_refresh_tokens(const std::string& user_id) const;
  // The access tokens that were refused with 401, in order (to check what a client sent).
  std::vector<std::string> refused_access_tokens() const;

  struct State;

 private:
  void handle(const NetFakeRequest& request, NetFakeConnection& connection);
  void follow_redirect(const std::string& location);

  std::unique_ptr<State> state_;
  mutable std::mutex mutex_;
  std::condition_variable refresh_cv_;
  std::unique_ptr<FakeModelProvider> model_;
  std::unique_ptr<NetFakeServer> server_;  // last: stopped before the members above go away
};

}  // namespace corvantis::testing
