/*
 * Serves an in-memory account service over a local HTTP server for tests. It covers sign-in by
 * code exchange, rotating refresh tokens grouped into families, teams with roles and invites,
 * approvals, preferences and uploads, and a pass-through of model routes to an embedded
 * FakeModelProvider. Each request enters handle, which takes one mutex to count it, apply offline
 * mode, forced failures and the refresh gate, strip the leading "/v1", and let State::route pick a
 * handler that returns a FasReply. The reply is written only after the lock is released, so
 * proxying to the model and following a redirect run unlocked. The test-facing methods read and
 * change the same State under that mutex.
 */
#include "fakes/fake_account_service.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <stdexcept>

#include "corvantis/core/ids.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/http/request.h"
#include "corvantis/net/http_client.h"

namespace corvantis::testing {

using core::Json;

namespace {

// Thirty days in seconds (2,592,000). It is only reported as refresh_token_expires_in; no check
// ever expires a refresh token.
constexpr long long kRefreshLifetime = 30LL * 24 * 3600;

bool fas_known_role(const std::string& role) {
  return role == "admin" || role == "business" || role == "architect" || role == "developer";
}

long long fas_now() { return static_cast<long long>(core::unix_seconds(core::now())); }

// Hex encoding doubles the length: 8 random bytes give a 16-character string.
std::string fas_random(std::size_t bytes) { return core::to_hex(core::random_bytes(bytes)); }

// Cuts the ISO time to whole seconds and appends "Z". When there is no fraction, the first 19
// characters (date, "T" and time) are kept.
std::string fas_iso_now() {
  std::string text = core::iso_utc(core::now());
  auto dot = text.find('.');
  return (dot != std::string::npos ? text.substr(0, dot) : text.substr(0, 19)) + "Z";
}

bool fas_valid_email(const std::string& email) {
  auto at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) return false;
  const std::string domain = email.substr(at + 1);
  if (email.find_first_of(" \t\r\n<>,;") != std::string::npos) return false;
  auto dot = domain.find('.');
  return dot != std::string::npos && dot != 0 && dot + 1 < domain.size();
}

// Pairs whose name or value fails to percent-decode are dropped. A pair without "=" keeps its name
// with an empty value.
std::vector<std::pair<std::string, std::string>> fas_query(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& pair : core::split(raw, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = http::percent_decode(pair.substr(0, eq), true);
    auto value = http::percent_decode(eq == std::string::npos ? "" : pair.substr(eq + 1), true);
    if (name && value) out.emplace_back(*name, *value);
  }
  return out;
}

// Only the first pair with that name counts. A missing name gives an empty string, so absent and
// empty parameters are treated the same.
std::string fas_first(const std::vector<std::pair<std::string, std::string>>& query, const std::string& name) {
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return {};
}

// Access tokens share a family with the refresh tokens of one sign-in, which lets signout revoke
// every token that sign-in produced.
struct FasAccess {
  std::string user_id;
  std::string family;  // the sign-in it descends from
  long long exp = 0;
  bool revoked = false;
};

// A refresh token can be rotated once: it goes from Live to Used. Presenting it again is answered
// with refresh_token_reused, and signout moves the whole family to Revoked.
struct FasRefresh {
  enum class Status { Live, Used, Revoked };
  std::string user_id;
  std::string installation_id;
  std::string family;
  Status status = Status::Live;
};

struct FasCode {
  std::string user_id;
  std::string installation_id;
  std::string invite;
  bool used = false;
};

// A failure queued by fail_next. It answers the next count requests whose path, without the query,
// equals path.
struct FasForced {
  std::string method;  // empty: any
  std::string path;
  int status = 500;
  std::string body;
  int count = 1;
};

// The outcome of a route, filled under the lock and turned into an HTTP response by handle after
// the lock is released.
struct FasReply {
  int status = 200;
  Json body = Json::object();
  std::string html;  // sent instead of `body` when not empty
  std::optional<std::string> raw;  // sent as it is (a forced answer)
  NetFakeHeaders headers;
  bool proxy = false;                  // handed to the model
  std::optional<std::string> follow;   // the fake requests this address before answering
};

FasReply fas_json(int status, Json body) {
  FasReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

FasReply fas_error(int status, const std::string& code) { return fas_json(status, Json{{"error", code}}); }

// The string at `key`, or `fallback` when the body is no object or the value is no string.
std::string fas_text(const Json& body, const char* key, const std::string& fallback = "") {
  if (!body.is_object()) return fallback;
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// True when the key is absent, null or a string, so optional text fields may be left out but not
// given another type.
bool fas_optional_string(const Json& body, const char* key) {
  return !body.contains(key) || body[key].is_null() || body[key].is_string();
}

}  // namespace

// All service state, guarded by the owning service's mutex_. State never locks; every caller holds
// the mutex already.
struct FakeAccountService::State {
  std::map<std::string, FakeAccountUser> users;
  int next_team = 1;
  std::map<std::string, FasAccess> access;
  std::map<std::string, FasRefresh> refresh;
  std::map<std::string, FasCode> codes;
  std::vector<FakeAccountSignIn> sign_ins;
  std::vector<FakeAccountInvite> invites;
  std::vector<Json> approvals;
  int next_approval = 1;
  std::map<std::string, Json> preferences;
  std::vector<Json> usage;
  std::vector<Json> diagnostics;
  std::string base_url;  // for the addresses the fake hands out
  std::vector<Json> feedback;
  std::vector<FakeAccountCallbackAnswer> callback_answers;
  std::vector<std::string> refused;
  std::deque<FasForced> forced;
  std::optional<std::string> auto_user;
  bool auto_follow = true;
  // The lifetime of access tokens in seconds, 900 unless set_access_token_lifetime changes it. The
  // lifetime is read when a token is issued, so a change applies only to later tokens.
  long long access_lifetime = 900;
  bool hold_refresh = false;
  bool offline = false;
  bool stopping = false;
  FakeAccountCounters counters;

  FakeAccountUser& user_or_throw(const std::string& user_id) {
    auto it = users.find(user_id);
    if (it == users.end()) throw std::invalid_argument("fake account service: no user " + user_id);
    return it->second;
  }

  // The third segment is 32 random bytes, not computed from the first two. The service recognises
  // a token only by looking it up in access, never by checking that segment.
  std::string jwt(const FakeAccountUser& user, long long exp) {
    const Json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    const Json payload = {{"sub", user.user_id}, {"email", user.email},       {"name", user.display_name},
                          {"roles", user.roles}, {"iat", fas_now()},          {"exp", exp},
                          {"jti", fas_random(8)}};
    return core::base64url_encode(header.dump()) + "." + core::base64url_encode(payload.dump()) + "." +
           core::base64url_encode(core::random_bytes(32));
  }

  // exchange passes a fresh random family and refresh passes the old token's family, so every
  // rotation of one sign-in stays revocable together.
  FakeAccountTokens issue(const std::string& user_id, const std::string& installation_id, const std::string& family) {
    FakeAccountUser& user = user_or_throw(user_id);
    FakeAccountTokens tokens;
    const long long exp = fas_now() + access_lifetime;
    tokens.access_token = jwt(user, exp);
    access[tokens.access_token] = FasAccess{user_id, family, exp, false};
    tokens.refresh_token = "rt_" + fas_random(24);
    refresh[tokens.refresh_token] = FasRefresh{user_id, installation_id, family, FasRefresh::Status::Live};
    return tokens;
  }

  Json token_answer(const FakeAccountTokens& tokens, const std::string& user_id) {
    const FakeAccountUser& user = user_or_throw(user_id);
    return Json{{"access_token", tokens.access_token},
                {"refresh_token", tokens.refresh_token},
                {"token_type", "Bearer"},
                {"access_token_expires_in", access_lifetime},
                {"refresh_token_expires_in", kRefreshLifetime},
                {"user", {{"user_id", user.user_id}, {"email", user.email}, {"display_name", user.display_name}}}};
  }

  // The caller of a bearer route, or nullptr with the 401 answer set.
  FakeAccountUser* authenticate(const NetFakeRequest& request, FasReply& refused_reply) {
    // Checks run in this order: an unknown or revoked token, or one whose user is gone, gives
    // invalid_token before expiry is considered. Expiry uses exp <= now, so a token that
    // expire_access_tokens set to now is already expired. Every refused token is recorded, an
    // empty one included.
    const std::string header = request.header("authorization");
    const std::string token = header.starts_with("Bearer ") ? header.substr(7) : std::string();
    auto it = access.find(token);
    std::string error;
    if (it == access.end() || it->second.revoked || !users.contains(it->second.user_id))
      error = "invalid_token";
    else if (it->second.exp <= fas_now())
      error = "token_expired";
    if (error.empty()) return &users[it->second.user_id];
    ++counters.unauthorized;
    refused.push_back(token);
    refused_reply = fas_error(401, error);
    return nullptr;
  }

  bool is_admin(const FakeAccountUser& user) const {
    // Holding the admin role is not enough on its own: a user without a team is never an admin.
    return !user.team_id.empty() && std::find(user.roles.begin(), user.roles.end(), "admin") != user.roles.end();
  }

  int admins_of(const std::string& team_id) const {
    int count = 0;
    for (const auto& [id, user] : users)
      if (user.team_id == team_id && is_admin(user)) ++count;
    return count;
  }

  static Json member_json(const FakeAccountUser& user) {
    return Json{{"user_id", user.user_id},
                {"email", user.email},
                {"display_name", user.display_name},
                {"roles", user.roles},
                {"self_approve_allowed", user.self_approve_allowed}};
  }

  // An invite is live only while unused, unrevoked and expiring strictly after now.
  FakeAccountInvite* live_invite(const std::string& token) {
    for (auto& invite : invites)
      if (invite.token == token && !invite.used && !invite.revoked && invite.expires_at > fas_now()) return &invite;
    return nullptr;
  }

  // Joining replaces all of the user's roles with the invite's single role.
  void join(FakeAccountUser& user, FakeAccountInvite& invite) {
    user.team_id = invite.team_id;
    user.roles = {invite.role};
    invite.used = true;
  }

  // The returned reference points into sign_ins and stays valid only until the next sign-in is
  // recorded.
  FakeAccountSignIn& record_sign_in(const std::vector<std::pair<std::string, std::string>>& query) {
    FakeAccountSignIn sign_in;
    sign_in.state = fas_random(16);
    sign_in.provider = fas_first(query, "provider");
    sign_in.installation_id = fas_first(query, "installation_id");
    sign_in.desktop_redirect = fas_first(query, "desktop_redirect");
    sign_in.invite = fas_first(query, "invite");
    sign_ins.push_back(std::move(sign_in));
    return sign_ins.back();
  }

  // The code is bound to the sign-in's installation and invite. Storing it on the sign-in lets
  // authorize skip sign-ins that already received a code.
  std::string new_code(FakeAccountSignIn& sign_in, const std::string& user_id) {
    user_or_throw(user_id);
    std::string code = "code_" + fas_random(16);
    codes[code] = FasCode{user_id, sign_in.installation_id, sign_in.invite, false};
    sign_in.code = code;
    return code;
  }

  // ---- routes; `path` holds the decoded segments after "v1" ----

  FasReply start(const std::vector<std::pair<std::string, std::string>>& query) {
    const std::string provider = fas_first(query, "provider");
    const std::string redirect = fas_first(query, "desktop_redirect");
    if (provider != "github" && provider != "google") return fas_error(400, "unsupported_provider");
    if (!redirect.starts_with("http://127.0.0.1:") && !redirect.starts_with("http://localhost:"))
      return fas_error(400, "invalid_redirect");
    FakeAccountSignIn& sign_in = record_sign_in(query);
    // Without an automatic user, the sign-in waits on an HTML page showing its state, which a test
    // later passes to authorize.
    if (!auto_user) {
      FasReply reply;
      reply.html = "<!doctype html><title>Sign in</title><p>Sign in with " + provider + " (state " + sign_in.state +
                   ")</p>";
      return reply;
    }
    const std::string code = new_code(sign_in, *auto_user);
    const std::string location =
        redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" + http::percent_encode(code);
    FasReply reply;
    reply.status = 302;
    reply.headers.emplace_back("Location", location);
    reply.html = "<!doctype html><title>Redirecting</title>";
    // The fake then requests the Location itself after answering the request's lock is released,
    // so the desktop callback is hit without a browser; its answer is kept in callback_answers.
    if (auto_follow) reply.follow = location;
    return reply;
  }

  // The installation is compared before the code is marked used, so an exchange from the wrong
  // installation leaves the code usable. A code carrying an invite joins the team only if the user
  // has none yet and the invite is still live; otherwise the invite is ignored and sign-in still
  // succeeds.
  FasReply exchange(const Json& body) {
    const std::string code = fas_text(body, "code");
    if (code.empty()) return fas_error(400, "missing_code");
    auto it = codes.find(code);
    if (it == codes.end() || it->second.used) return fas_error(400, "invalid_grant");
    if (fas_text(body, "installation_id") != it->second.installation_id) return fas_error(400, "installation_mismatch");
    it->second.used = true;
    FakeAccountUser& user = user_or_throw(it->second.user_id);
    if (!it->second.invite.empty() && user.team_id.empty())
      if (FakeAccountInvite* invite = live_invite(it->second.invite)) join(user, *invite);
    return fas_json(200, token_answer(issue(user.user_id, it->second.installation_id, fas_random(8)), user.user_id));
  }

  // The old token is marked Used before the new pair is issued, so two concurrent refreshes with
  // one token cannot both succeed. A reuse is refused but does not revoke the family.
  FasReply refresh_tokens(const Json& body) {
    const std::string token = fas_text(body, "refresh_token");
    if (token.empty()) return fas_error(400, "missing_refresh_token");
    auto it = refresh.find(token);
    if (it == refresh.end() || !users.contains(it->second.user_id)) return fas_error(401, "invalid_refresh_token");
    if (it->second.status == FasRefresh::Status::Used) return fas_error(401, "refresh_token_reused");
    if (it->second.status == FasRefresh::Status::Revoked) return fas_error(401, "refresh_token_revoked");
    it->second.status = FasRefresh::Status::Used;
    const FasRefresh old = it->second;
    return fas_json(200, token_answer(issue(old.user_id, old.installation_id, old.family), old.user_id));
  }

  // Every refresh token and access token of the family is revoked, including ones issued by
  // earlier rotations. An unknown token gives 401 and revokes nothing.
  FasReply signout(const Json& body) {
    auto it = refresh.find(fas_text(body, "refresh_token"));
    if (it == refresh.end()) return fas_error(401, "invalid_refresh_token");
    const std::string family = it->second.family;
    for (auto& [token, record] : refresh)
      if (record.family == family) record.status = FasRefresh::Status::Revoked;
    for (auto& [token, record] : access)
      if (record.family == family) record.revoked = true;
    return fas_json(200, Json{{"ok", true}});
  }

  // Repeating the claim is harmless: a user already on a team gets 200 and already_had_team true.
  // A new team answers 201 and adds the admin role when it is missing.
  FasReply claim_team(FakeAccountUser& user) {
    if (!user.team_id.empty())
      return fas_json(200, Json{{"team_id", user.team_id}, {"already_had_team", true}, {"roles", user.roles}});
    user.team_id = "team_" + std::to_string(next_team++);
    if (std::find(user.roles.begin(), user.roles.end(), "admin") == user.roles.end()) user.roles.push_back("admin");
    return fas_json(201, Json{{"team_id", user.team_id}, {"already_had_team", false}, {"roles", user.roles}});
  }

  FasReply me(const FakeAccountUser& user) {
    return fas_json(200, Json{{"user_id", user.user_id},
                              {"email", user.email},
                              {"display_name", user.display_name},
                              {"avatar_url", nullptr},
                              {"roles", user.roles},
                              {"team_id", user.team_id.empty() ? Json() : Json(user.team_id)}});
  }

  // Every key is validated before anything is stored, so a body with one bad key changes nothing.
  // A null value deletes the key and updated_at is refreshed on every accepted PUT. For example,
  // {"language": "de", "telemetry_opt_in": null} stores language and removes telemetry_opt_in.
  FasReply put_preferences(const FakeAccountUser& user, const Json& body) {
    if (!body.is_object()) return fas_error(400, "invalid_body");
    for (const auto& [key, value] : body.items()) {
      if (key == "telemetry_opt_in") {
        if (!value.is_null() && !value.is_boolean()) return fas_error(400, "invalid_telemetry_opt_in");
      } else if (key == "language" || key == "display_name_override") {
        if (!value.is_null() && !value.is_string()) return fas_error(400, "invalid_" + key);
      } else {
        return fas_error(400, "unknown_preference");
      }
    }
    Json& stored = preferences[user.user_id];
    if (!stored.is_object()) stored = Json::object();
    for (const auto& [key, value] : body.items()) {
      if (value.is_null())
        stored.erase(key);
      else
        stored[key] = value;
    }
    stored["updated_at"] = fas_iso_now();
    return fas_json(200, stored);
  }

  // Uploads are all or nothing: one event that is not an object rejects the batch before any event
  // is kept.
  FasReply usage_upload(const Json& body) {
    if (!body.is_object() || !body.contains("events") || !body["events"].is_array()) return fas_error(400, "invalid_events");
    for (const auto& event : body["events"])
      if (!event.is_object()) return fas_error(400, "invalid_events");
    for (const auto& event : body["events"]) usage.push_back(event);
    return fas_json(200, Json{{"accepted", body["events"].size()}});
  }

  // A bundle needs its ticket, a manifest object and a payload in standard base64; the answer names
  // where the service keeps it.
  FasReply diagnostics_upload(const Json& body) {
    // The payload must decode as standard base64, and the note, when given, must be a string. The
    // answer's upload_url is built from the server's own base_url and the ticket.
    if (fas_text(body, "ticket_id").empty() || !body.contains("manifest") || !body["manifest"].is_object())
      return fas_error(400, "invalid_bundle");
    if (!body.contains("payload_b64") || !body["payload_b64"].is_string() ||
        !core::base64_decode(body["payload_b64"].get<std::string>()))
      return fas_error(400, "invalid_payload");
    if (!fas_optional_string(body, "note")) return fas_error(400, "invalid_note");
    diagnostics.push_back(body);
    const std::string ticket = fas_text(body, "ticket_id");
    return fas_json(200, Json{{"ticket_id", ticket}, {"upload_url", base_url + "/v1/diagnostics/" + ticket}});
  }

  // Both ticket_id and message must be non-empty strings; the whole body is kept as sent.
  FasReply feedback_upload(const Json& body) {
    if (fas_text(body, "ticket_id").empty() || fas_text(body, "message").empty()) return fas_error(400, "invalid_feedback");
    feedback.push_back(body);
    return fas_json(200, Json{{"ticket_id", fas_text(body, "ticket_id")}});
  }

  FasReply members(const FakeAccountUser& user) {
    if (user.team_id.empty()) return fas_error(403, "not_on_a_team");
    Json list = Json::array();
    for (const auto& [id, other] : users)
      if (other.team_id == user.team_id) list.push_back(member_json(other));
    return fas_json(200, Json{{"team_id", user.team_id}, {"members", list}});
  }

  // Checks run in order: admin, a target on the caller's team (others get 404 as if missing), a
  // non-empty list of known roles, and a boolean self_approve_allowed. The last guard keeps a team
  // from losing its only admin. With one admin, setting that admin to ["developer"] gives 400
  // last_admin; with two admins it succeeds.
  FasReply set_roles(const FakeAccountUser& caller, const std::string& target_id, const Json& body) {
    if (!is_admin(caller)) return fas_error(403, "forbidden");
    auto target = users.find(target_id);
    if (target == users.end() || target->second.team_id != caller.team_id) return fas_error(404, "not_found");
    if (!body.is_object() || !body.contains("roles") || !body["roles"].is_array() || body["roles"].empty())
      return fas_error(400, "invalid_roles");
    std::vector<std::string> roles;
    for (const auto& role : body["roles"]) {
      if (!role.is_string() || !fas_known_role(role.get<std::string>())) return fas_error(400, "invalid_roles");
      roles.push_back(role.get<std::string>());
    }
    if (body.contains("self_approve_allowed") && !body["self_approve_allowed"].is_boolean())
      return fas_error(400, "invalid_self_approve_allowed");
    const bool keeps_admin = std::find(roles.begin(), roles.end(), "admin") != roles.end();
    if (is_admin(target->second) && !keeps_admin && admins_of(caller.team_id) == 1) return fas_error(400, "last_admin");
    target->second.roles = roles;
    if (body.contains("self_approve_allowed")) target->second.self_approve_allowed = body["self_approve_allowed"].get<bool>();
    return fas_json(200, member_json(target->second));
  }

  static Json invite_json(const FakeAccountInvite& invite) {
    return Json{{"token", invite.token}, {"email", invite.email}, {"role", invite.role},
                {"team_id", invite.team_id}, {"expires_at", invite.expires_at}};
  }

  FakeAccountInvite& add_invite(const std::string& team_id, const std::string& email, const std::string& role,
                                long long lifetime) {
    invites.push_back(FakeAccountInvite{"inv_" + fas_random(16), team_id, email, role, fas_now() + lifetime});
    return invites.back();
  }

  FasReply invite(const FakeAccountUser& caller, const Json& body) {
    if (!is_admin(caller)) return fas_error(403, "forbidden");
    const std::string email = fas_text(body, "email");
    if (!fas_valid_email(email)) return fas_error(400, "invalid_email");
    const std::string role = fas_text(body, "role", "developer");
    if (!fas_known_role(role)) return fas_error(400, "invalid_role");
    // Invites made through the route last seven days; seed_invite lets a test choose any lifetime.
    return fas_json(200, invite_json(add_invite(caller.team_id, email, role, 7 * 24 * 3600)));
  }

  FasReply list_invites(const FakeAccountUser& caller) {
    if (!is_admin(caller)) return fas_error(403, "forbidden");
    Json list = Json::array();
    for (const auto& invite : invites)
      if (invite.team_id == caller.team_id && !invite.used && !invite.revoked && invite.expires_at > fas_now())
        list.push_back(invite_json(invite));
    return fas_json(200, Json{{"invites", list}});
  }

  // An admin can never remove themselves. The error code only says whether they are the team's
  // sole admin. A removed member keeps their account but leaves the team with their roles reset to
  // developer.
  FasReply remove_member(const FakeAccountUser& caller, const std::string& target_id) {
    if (!is_admin(caller)) return fas_error(403, "forbidden");
    if (target_id == caller.user_id)
      return fas_error(400, admins_of(caller.team_id) == 1 ? "last_admin" : "cannot_remove_self");
    auto target = users.find(target_id);
    if (target == users.end() || target->second.team_id != caller.team_id) return fas_error(404, "not_found");
    target->second.team_id.clear();
    target->second.roles = {"developer"};
    return fas_json(200, Json{{"removed", target_id}});
  }

  // Expiry is not checked here, so an expired but unused invite of the caller's team can still be
  // revoked. An invite of another team answers 404.
  FasReply revoke_invite(const FakeAccountUser& caller, const std::string& token) {
    if (!is_admin(caller)) return fas_error(403, "forbidden");
    for (auto& invite : invites) {
      if (invite.token != token || invite.team_id != caller.team_id || invite.used || invite.revoked) continue;
      invite.revoked = true;
      return fas_json(200, Json{{"revoked", true}});
    }
    return fas_error(404, "not_found");
  }

  // A user already on a team gets 409 before the token is looked up, so a bad token is not
  // reported to them.
  FasReply join_team(FakeAccountUser& caller, const Json& body) {
    const std::string token = fas_text(body, "token");
    if (token.empty()) return fas_error(400, "missing_token");
    if (!caller.team_id.empty()) return fas_error(409, "already_on_team");
    FakeAccountInvite* invite = live_invite(token);
    if (!invite) return fas_error(404, "invite_not_found");
    join(caller, *invite);
    return fas_json(200, Json{{"team_id", caller.team_id}, {"roles", caller.roles}});
  }

  // A record is visible to members of its team, when it has one, and always to its requester.
  bool visible(const FakeAccountUser& user, const Json& record) const {
    const std::string team = record["team_id"].is_string() ? record["team_id"].get<std::string>() : "";
    return (!team.empty() && team == user.team_id) || record["requester_id"] == user.user_id;
  }

  Json* approval(const FakeAccountUser& user, const std::string& id) {
    for (auto& record : approvals)
      if (record["id"] == id && visible(user, record)) return &record;
    return nullptr;
  }

  // The counter is incremented only after validation, so rejected requests are not counted. Fields
  // left out are stored as null, except metadata, which defaults to an empty object. A requester
  // without a team creates a record with a null team_id that only they can see.
  FasReply create_approval(const FakeAccountUser& user, const Json& body) {
    if (!body.is_object() || !fas_optional_string(body, "description") || !fas_optional_string(body, "title") ||
        !fas_optional_string(body, "content_md") || !fas_optional_string(body, "attempt_id") ||
        (body.contains("metadata") && !body["metadata"].is_null() && !body["metadata"].is_object()))
      return fas_error(400, "invalid_body");
    const std::string role = fas_text(body, "assignee_role", "any");
    if (role != "any" && !fas_known_role(role)) return fas_error(400, "invalid_assignee_role");
    ++counters.approvals_created;
    auto field = [&](const char* key) { return body.contains(key) ? body[key] : Json(); };
    Json record = {{"id", "apr_" + std::to_string(next_approval++)},
                   {"status", "pending"},
                   {"title", field("title")},
                   {"description", field("description")},
                   {"assignee_role", role},
                   {"attempt_id", field("attempt_id")},
                   {"content_md", field("content_md")},
                   {"metadata", body.contains("metadata") ? body["metadata"] : Json::object()},
                   {"requester_id", user.user_id},
                   {"requester_display_name", fas_text(body, "requester_display_name", user.display_name)},
                   {"team_id", user.team_id.empty() ? Json() : Json(user.team_id)},
                   {"created_at", fas_iso_now()},
                   {"decided_by", nullptr},
                   {"decided_at", nullptr},
                   {"note", nullptr},
                   {"dismissed", false}};
    approvals.push_back(record);
    return fas_json(201, record);
  }

  FasReply pending(const FakeAccountUser& user) {
    Json list = Json::array();
    for (const auto& record : approvals)
      if (visible(user, record) && record["status"] == "pending" && !record["dismissed"].get<bool>()) list.push_back(record);
    return fas_json(200, Json{{"approvals", list}});
  }

  // An "any" approval can be decided by anyone who can see it. Otherwise the user needs the
  // assigned role and may not decide their own request unless self_approve_allowed is set.
  bool may_decide(const FakeAccountUser& user, const Json& record) const {
    const std::string role = record["assignee_role"].get<std::string>();
    if (role == "any") return true;
    if (std::find(user.roles.begin(), user.roles.end(), role) == user.roles.end()) return false;
    return record["requester_id"] != user.user_id || user.self_approve_allowed;
  }

  // The order of checks fixes the answers: 404 if invisible, 409 with the current status if
  // already decided, 403 if not allowed, and only then 400 for a bad note.
  FasReply decide(const FakeAccountUser& user, const std::string& id, const std::string& verdict, const Json& body) {
    Json* record = approval(user, id);
    if (!record) return fas_error(404, "not_found");
    if ((*record)["status"] != "pending")
      return fas_json(409, Json{{"error", "already_decided"}, {"status", (*record)["status"]}});
    if (!may_decide(user, *record)) return fas_error(403, "forbidden");
    if (!body.is_object() || !fas_optional_string(body, "note")) return fas_error(400, "invalid_note");
    (*record)["status"] = verdict;
    (*record)["decided_by"] = user.user_id;
    (*record)["decided_at"] = fas_iso_now();
    if (body.contains("note")) (*record)["note"] = body["note"];
    return fas_json(200, *record);
  }

  // Dismissing only hides a record from the pending list. Its status is unchanged, and decided
  // records can be dismissed too.
  FasReply dismiss(const FakeAccountUser& user, const std::string& id) {
    Json* record = approval(user, id);
    if (!record) return fas_error(404, "not_found");
    (*record)["dismissed"] = true;
    return fas_json(200, *record);
  }

  // Counts a request at its route on arrival, so forced, refused and invalid ones count too.
  void count(const std::string& method, const std::vector<std::string>& path) {
    // The path is compared in full, including the leading empty segment that splitting "/v1/..."
    // on "/" produces. So "/v1/me/preferences" counts as a preference request, not as a call to
    // "/v1/me".
    auto at = [&](const char* m, std::initializer_list<const char*> segments) {
      return method == m && std::equal(path.begin(), path.end(), segments.begin(), segments.end());
    };
    if (at("GET", {"", "v1", "auth", "start"})) ++counters.starts;
    if (at("POST", {"", "v1", "auth", "exchange"})) ++counters.exchanges;
    if (at("POST", {"", "v1", "auth", "refresh"})) ++counters.refreshes;
    if (at("POST", {"", "v1", "auth", "signout"})) ++counters.signouts;
    if (at("GET", {"", "v1", "me"})) ++counters.me;
    if (at("GET", {"", "v1", "me", "preferences"})) ++counters.preference_gets;
    if (at("PUT", {"", "v1", "me", "preferences"})) ++counters.preference_puts;
    if (at("POST", {"", "v1", "usage"})) ++counters.usage_uploads;
    if (at("POST", {"", "v1", "diagnostics:upload"})) ++counters.diagnostics_uploads;
    if (at("POST", {"", "v1", "feedback"})) ++counters.feedback_uploads;
  }

  // The segments arrive without "v1". Accepted are "/v1/messages", the Anthropic and OpenAI proxy
  // paths exactly as written, and "azure/<name>/chat/completions" with a non-empty name.
  static bool proxy_path(const std::vector<std::string>& p) {
    if (p == std::vector<std::string>{"messages"}) return true;
    if (p.size() < 2 || p[0] != "proxy") return false;
    if (p[1] == "anthropic") return p == std::vector<std::string>{"proxy", "anthropic", "v1", "messages"};
    if (p[1] == "openai") return p == std::vector<std::string>{"proxy", "openai", "v1", "chat", "completions"};
    return p[1] == "azure" && p.size() == 5 && !p[2].empty() && p[3] == "chat" && p[4] == "completions";
  }

  FasReply bearer_route(FakeAccountUser& user, const std::string& method, const std::vector<std::string>& p,
                        const Json& body) {
    // A "*" segment matches any single segment, and the segment count must be equal, so
    // {"approvals", "*"} does not match "approvals/x/approve".
    auto is = [&](const char* m, std::initializer_list<const char*> segments) {
      if (method != m || p.size() != segments.size()) return false;
      std::size_t i = 0;
      for (const char* s : segments) {
        if (*s != '*' && p[i] != s) return false;
        ++i;
      }
      return true;
    };
    if (is("POST", {"auth", "claim-team"})) return claim_team(user);
    if (is("GET", {"me"})) return me(user);
    if (is("GET", {"me", "preferences"})) {
      auto it = preferences.find(user.user_id);
      return fas_json(200, it == preferences.end() ? Json::object() : it->second);
    }
    if (is("PUT", {"me", "preferences"})) return put_preferences(user, body);
    if (is("POST", {"usage"})) return usage_upload(body);
    if (is("POST", {"diagnostics:upload"})) return diagnostics_upload(body);
    if (is("POST", {"feedback"})) return feedback_upload(body);
    if (is("GET", {"team", "members"})) return members(user);
    if (is("PUT", {"users", "*", "roles"})) return set_roles(user, p[1], body);
    if (is("POST", {"team", "invite"})) return invite(user, body);
    if (is("GET", {"team", "invites"})) return list_invites(user);
    if (is("DELETE", {"team", "members", "*"})) return remove_member(user, p[2]);
    if (is("DELETE", {"team", "invites", "*"})) return revoke_invite(user, p[2]);
    if (is("POST", {"team", "join"})) return join_team(user, body);
    if (is("POST", {"approvals"})) return create_approval(user, body);
    if (is("GET", {"approvals", "pending"})) return pending(user);
    // This wildcard also matches "approvals/pending", so the pending route must stay above it.
    if (is("GET", {"approvals", "*"})) {
      const Json* record = approval(user, p[1]);
      return record ? fas_json(200, *record) : fas_error(404, "not_found");
    }
    if (is("POST", {"approvals", "*", "approve"})) return decide(user, p[1], "approved", body);
    if (is("POST", {"approvals", "*", "reject"})) return decide(user, p[1], "rejected", body);
    if (is("PATCH", {"approvals", "*", "dismiss"})) return dismiss(user, p[1]);
    // Only authenticated calls reach the model. handle passes the connection to model_ once the
    // lock is released.
    if (method == "POST" && proxy_path(p)) {
      ++counters.proxy_calls;
      FasReply reply;
      reply.proxy = true;
      return reply;
    }
    return fas_error(404, "not_found");
  }

  // Two-segment auth paths other than claim-team are not bearer routes. Those that route did not
  // already handle, such as GET /v1/auth/exchange, get 404 without any token check.
  static bool bearer_path(const std::vector<std::string>& p) {
    return !(p.size() == 2 && p[0] == "auth" && p[1] != "claim-team");
  }

  FasReply route(const NetFakeRequest& request, const std::vector<std::string>& p,
                 const std::vector<std::pair<std::string, std::string>>& query, const Json& body) {
    if (request.method == "GET" && p == std::vector<std::string>{"auth", "start"}) return start(query);
    if (request.method == "POST" && p.size() == 2 && p[0] == "auth") {
      if (p[1] == "exchange") return exchange(body);
      if (p[1] == "refresh") return refresh_tokens(body);
      if (p[1] == "signout") return signout(body);
    }
    if (!bearer_path(p)) return fas_error(404, "not_found");
    FasReply refused_reply;
    FakeAccountUser* user = authenticate(request, refused_reply);
    if (!user) return refused_reply;
    return bearer_route(*user, request.method, p, body.is_discarded() ? Json() : body);
  }
};

// Requests reach handle through the server's callback; base_url is the server's address with an
// empty path.
FakeAccountService::FakeAccountService()
    : state_(std::make_unique<State>()),
      model_(std::make_unique<FakeModelProvider>()),
      server_(std::make_unique<NetFakeServer>(
          [this](const NetFakeRequest& request, NetFakeConnection& connection) { handle(request, connection); })) {
  std::lock_guard lock(mutex_);
  state_->base_url = server_->url("");
}

// Setting stopping and notifying wakes any handler held at the refresh gate, so it can finish
// before the server is reset.
FakeAccountService::~FakeAccountService() {
  {
    std::lock_guard lock(mutex_);
    state_->stopping = true;
  }
  refresh_cv_.notify_all();
  server_.reset();
}

// A user with an existing id replaces the stored one, including team and roles.
void FakeAccountService::add_user(FakeAccountUser user) {
  std::lock_guard lock(mutex_);
  if (user.user_id.empty()) throw std::invalid_argument("fake account service: a user needs an id");
  state_->users[user.user_id] = std::move(user);
}

// Unlike the claim-team route, this moves the user to a new team even if they already had one.
std::string FakeAccountService::create_team(const std::string& admin_user_id) {
  std::lock_guard lock(mutex_);
  FakeAccountUser& admin = state_->user_or_throw(admin_user_id);
  admin.team_id = "team_" + std::to_string(state_->next_team++);
  if (std::find(admin.roles.begin(), admin.roles.end(), "admin") == admin.roles.end()) admin.roles.push_back("admin");
  return admin.team_id;
}

void FakeAccountService::add_to_team(const std::string& team_id, const std::string& user_id,
                                     std::vector<std::string> roles) {
  std::lock_guard lock(mutex_);
  FakeAccountUser& user = state_->user_or_throw(user_id);
  user.team_id = team_id;
  user.roles = std::move(roles);
}

std::string FakeAccountService::seed_invite(const std::string& team_id, const std::string& email,
                                            const std::string& role, std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  return state_->add_invite(team_id, email, role, lifetime.count()).token;
}

FakeAccountTokens FakeAccountService::issue_tokens(const std::string& user_id, const std::string& installation_id) {
  std::lock_guard lock(mutex_);
  return state_->issue(user_id, installation_id, fas_random(8));
}

void FakeAccountService::set_preferences(const std::string& user_id, core::Json preferences) {
  std::lock_guard lock(mutex_);
  state_->preferences[user_id] = std::move(preferences);
}

// A URL is matched against the most recent sign-in with the same provider, installation, redirect
// and invite that has no code yet. If none matches, a sign-in is recorded from the URL itself, so
// a test can authorize a URL the service never received. A state string may pick a sign-in that
// already has a code; the new code then replaces it on the sign-in.
std::string FakeAccountService::authorize(const std::string& state_or_url, const std::string& user_id) {
  std::lock_guard lock(mutex_);
  State& s = *state_;
  if (state_or_url.starts_with("http://") || state_or_url.starts_with("https://")) {
    auto mark = state_or_url.find('?');
    const auto query = fas_query(mark == std::string::npos ? "" : std::string_view(state_or_url).substr(mark + 1));
    for (auto it = s.sign_ins.rbegin(); it != s.sign_ins.rend(); ++it) {
      if (it->provider == fas_first(query, "provider") && it->installation_id == fas_first(query, "installation_id") &&
          it->desktop_redirect == fas_first(query, "desktop_redirect") && it->invite == fas_first(query, "invite") &&
          it->code.empty())
        return s.new_code(*it, user_id);
    }
    return s.new_code(s.record_sign_in(query), user_id);
  }
  for (auto& sign_in : s.sign_ins)
    if (sign_in.state == state_or_url) return s.new_code(sign_in, user_id);
  throw std::invalid_argument("fake account service: no sign-in with state " + state_or_url);
}

void FakeAccountService::sign_in_automatically_as(std::optional<std::string> user_id, bool fake_follows) {
  std::lock_guard lock(mutex_);
  state_->auto_user = std::move(user_id);
  state_->auto_follow = fake_follows;
}

void FakeAccountService::set_access_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  state_->access_lifetime = lifetime.count();
}

// Taking the minimum never extends a token. exp equal to now is already expired for authenticate.
void FakeAccountService::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  const long long now = fas_now();
  for (auto& [token, record] : state_->access) record.exp = std::min(record.exp, now);
}

// "POST /v1/auth/refresh" forces that method only; a route without a space forces any method.
// Forced entries are tried in the order they were added, and each is removed once its count is
// used up.
void FakeAccountService::fail_next(const std::string& route, int status, const std::string& body, int count) {
  std::lock_guard lock(mutex_);
  FasForced forced;
  auto space = route.find(' ');
  if (space != std::string::npos) forced.method = route.substr(0, space);
  forced.path = space == std::string::npos ? route : route.substr(space + 1);
  forced.status = status;
  forced.body = body;
  forced.count = count;
  state_->forced.push_back(std::move(forced));
}

void FakeAccountService::hold_refreshes() {
  std::lock_guard lock(mutex_);
  state_->hold_refresh = true;
}

void FakeAccountService::release_refreshes() {
  {
    std::lock_guard lock(mutex_);
    state_->hold_refresh = false;
  }
  refresh_cv_.notify_all();
}

// handle notifies the condition variable when each refresh arrives, after counting it. A test can
// therefore wait until a given number of refreshes are held at the gate. Returns false when the
// limit passes first.
bool FakeAccountService::wait_for_refreshes(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return refresh_cv_.wait_for(lock, limit, [&] { return state_->counters.refreshes >= count; });
}

void FakeAccountService::set_offline(bool offline) {
  std::lock_guard lock(mutex_);
  state_->offline = offline;
}

FakeAccountCounters FakeAccountService::counters() const {
  std::lock_guard lock(mutex_);
  return state_->counters;
}

std::optional<FakeAccountUser> FakeAccountService::user(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  auto it = state_->users.find(user_id);
  if (it == state_->users.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeAccountSignIn> FakeAccountService::sign_ins() const {
  std::lock_guard lock(mutex_);
  return state_->sign_ins;
}

std::vector<FakeAccountInvite> FakeAccountService::invites() const {
  std::lock_guard lock(mutex_);
  return state_->invites;
}

std::vector<core::Json> FakeAccountService::approvals() const {
  std::lock_guard lock(mutex_);
  return state_->approvals;
}

core::Json FakeAccountService::preferences(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  auto it = state_->preferences.find(user_id);
  return it == state_->preferences.end() ? Json::object() : it->second;
}

std::vector<core::Json> FakeAccountService::usage_events() const {
  std::lock_guard lock(mutex_);
  return state_->usage;
}

std::vector<core::Json> FakeAccountService::diagnostics_uploads() const {
  std::lock_guard lock(mutex_);
  return state_->diagnostics;
}

std::vector<core::Json> FakeAccountService::feedback() const {
  std::lock_guard lock(mutex_);
  return state_->feedback;
}

std::vector<FakeAccountCallbackAnswer> FakeAccountService::callback_answers() const {
  std::lock_guard lock(mutex_);
  return state_->callback_answers;
}

int FakeAccountService::live_refresh_tokens(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(state_->refresh.begin(), state_->refresh.end(), [&](const auto& entry) {
    return entry.second.user_id == user_id && entry.second.status == FasRefresh::Status::Live;
  }));
}

std::vector<std::string> FakeAccountService::refused_access_tokens() const {
  std::lock_guard lock(mutex_);
  return state_->refused;
}

// Runs without the lock, so the backend's callback may itself call the service. A transport
// failure is recorded as status 0 with an empty body.
void FakeAccountService::follow_redirect(const std::string& location) {
  FakeAccountCallbackAnswer answer;
  try {
    net::HttpRequest request;
    request.url = location;
    request.timeout = std::chrono::seconds(10);
    net::HttpResponse response = net::CurlTransport::shared().send(request);
    answer = {response.status, response.body};
  } catch (const net::TransportError&) {
    answer = {0, {}};
  }
  std::lock_guard lock(mutex_);
  state_->callback_answers.push_back(std::move(answer));
}

void FakeAccountService::handle(const NetFakeRequest& request, NetFakeConnection& connection) {
  std::string path = request.target;
  std::string raw_query;
  if (auto mark = path.find('?'); mark != std::string::npos) {
    raw_query = path.substr(mark + 1);
    path.resize(mark);
  }
  const Json body = core::parse_json_or_discarded(request.body);
  FasReply reply;
  {
    std::unique_lock lock(mutex_);
    State& s = *state_;
    // Requests are counted even while offline, so a test can see attempts that got no answer.
    ++s.counters.requests;
    if (s.offline) {
      // Offline means no HTTP answer at all; the connection is just closed.
      connection.close_after();
      return;
    }
    std::vector<std::string> segments = core::split(path, '/');
    // A segment that fails to decode keeps its raw text but marks the path as undecodable, which
    // ends in 404 unless a forced failure matches first.
    bool decoded = true;
    for (auto& segment : segments) {
      auto plain = http::percent_decode(segment, false);
      decoded = decoded && plain.has_value();
      if (plain) segment = *plain;
    }
    // Counting comes before the gate and forced failures, so held, forced and rejected requests
    // are all counted.
    s.count(request.method, segments);
    if (request.method == "POST" && path == "/v1/auth/refresh") {
      // Notifying first lets wait_for_refreshes see the new count. The wait releases the mutex, so
      // other requests keep being served while this refresh is held until release or shutdown.
      refresh_cv_.notify_all();
      refresh_cv_.wait(lock, [&] { return !s.hold_refresh || s.stopping; });
    }
    // Forced failures match the path without its query and before routing, so they can also shadow
    // routes that do not exist.
    auto forced = std::find_if(s.forced.begin(), s.forced.end(), [&](const FasForced& f) {
      return f.path == path && (f.method.empty() || f.method == request.method);
    });
    if (forced != s.forced.end()) {
      reply.status = forced->status;
      reply.raw = forced->body;
      if (--forced->count <= 0) s.forced.erase(forced);
    } else if (!decoded || segments.size() < 3 || !segments[0].empty() || segments[1] != "v1") {
      reply = fas_error(404, "not_found");
    } else if (request.method != "GET" && request.method != "DELETE" && !request.body.empty() && body.is_discarded()) {
      reply = fas_error(400, "invalid_json");
    } else {
      segments.erase(segments.begin(), segments.begin() + 2);
      reply = s.route(request, segments, fas_query(raw_query), body.is_discarded() ? Json::object() : body);
    }
  }
  if (reply.proxy) {
    model_->handle(request, connection);
    return;
  }
  if (reply.follow) follow_redirect(*reply.follow);
  NetFakeHeaders headers = reply.headers;
  if (reply.raw) {
    const bool json = !core::parse_json_or_discarded(*reply.raw).is_discarded();
    // A forced body is labelled JSON only when it parses, so tests can force HTML error pages as
    // well.
    headers.emplace_back("Content-Type", json ? "application/json" : "text/html; charset=utf-8");
    connection.respond(reply.status, headers, *reply.raw);
    return;
  }
  // A 302 is always sent as HTML, even when html is empty.
  const bool html = !reply.html.empty() || reply.status == 302;
  headers.emplace_back("Content-Type", html ? "text/html; charset=utf-8" : "application/json");
  connection.respond(reply.status, headers, html ? reply.html : reply.body.dump());
}

}  // namespace corvantis::testing
