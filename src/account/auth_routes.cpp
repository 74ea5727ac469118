// /api/auth: the session's status, the browser sign-in, sign-out and refresh, and the team and
// approval calls forwarded to the account service with the session's access token.
#include "corvantis/account/installation.h"
#include "corvantis/account/routes.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"
#include "routes_support.h"

namespace corvantis::account {

namespace {

using core::Json;

constexpr long long kRefreshAnyway = 1000000;  // seconds: every access token counts as expiring

// Answer of both /status and /refresh: a missing user or expiry becomes JSON null, so all four
// keys are always present.
Json status_body(const SessionManager& session, const std::string& installation_id) {
  const AuthStatus status = session.status();
  return Json{{"signed_in", status.signed_in},
              {"installation_id", installation_id},
              {"user", status.user ? status.user->to_json() : Json(nullptr)},
              {"access_token_expires_at",
               status.access_token_expires_at ? Json(*status.access_token_expires_at) : Json(nullptr)}};
}

// Gives null when the session has no user, else only the four listed fields.
Json poll_user(const SessionManager& session) {
  const AuthStatus status = session.status();
  if (!status.user) return nullptr;
  return Json{{"user_id", status.user->user_id},
              {"email", status.user->email},
              {"display_name", status.user->display_name},
              {"roles", status.user->roles}};
}

// Team and approval calls use the access token as the session holds it: an expired one is sent and
// the service's 401 comes back.
std::string held_access_token(const SessionManager& session) {
  // The 403 is thrown before any request reaches the account service, and callers fetch the token
  // outside their try blocks, so this error is never turned into a service error.
  std::string token = session.session().access_token;
  if (token.empty()) throw http::HttpError(403, "not signed in");
  return token;
}

using TeamCall = std::function<Json(const LicenseClient&, const std::string& access_token)>;

// A LicenseClientError becomes whatever service_http_error builds from it, with 500 as the second
// argument; claim-team calls the client directly so it can pass 502 instead.
http::Response team_call(const AccountRouteDeps& deps, const TeamCall& call) {
  const std::string token = held_access_token(*deps.session());
  try {
    return http::Response::json(call(*deps.client(), token));
  } catch (const LicenseClientError& e) {
    throw service_http_error(e, 500);
  }
}

using ApprovalCall = std::function<HttpResponse(const LicenseClient&, const std::string& access_token)>;

// The service's status and body, unchanged; a transport failure is a server error.
HttpResponse approval_call(const AccountRouteDeps& deps, const ApprovalCall& call) {
  // The approval client methods return error statuses as answers, so only transport failures reach
  // the catch below.
  const std::string token = held_access_token(*deps.session());
  try {
    return call(*deps.client(), token);
  } catch (const LicenseClientError& e) {
    throw http::HttpError(500, std::string(e.what()));
  }
}

// The service's status is kept, so a 404 from the account service reaches the caller as a 404 with
// the service's body.
http::Response passed_through(const HttpResponse& answer) { return http::Response::json(answer.body, answer.status_code); }

// {"note": ...} when the body sets a note, else {}.
Json note_body(const http::Request& request) {
  http::Validator validator;
  http::BodyReader body = lenient_body(request, validator);
  auto note = body.optional_string("note");
  validator.finish();
  Json out = Json::object();
  if (note) out["note"] = *note;
  return out;
}

// Each lambda captures deps by value, so the routes keep working after the caller's deps is gone;
// the session is fetched from deps on every request rather than once here.
void register_session_routes(http::Router& router, const AccountRouteDeps& deps) {
  router.get("/status", [deps](const http::Request&) {
    auto session = deps.session();
    // The refresh runs before the status is read, so the answer describes the token after any
    // refresh.
    session->refresh_if_needed();
    return http::Response::json(status_body(*session, deps.installation_id()));
  });
  router.post("/refresh", [deps](const http::Request&) {
    auto session = deps.session();
    // /status uses the default window; this one passes kRefreshAnyway so the refresh goes ahead
    // whatever the token's remaining life.
    session->refresh_if_needed(kRefreshAnyway);
    return http::Response::json(status_body(*session, deps.installation_id()));
  });
  router.post("/signout", [deps](const http::Request&) {
    auto session = deps.session();
    // Revocation at the service is tried only when a refresh token is stored.
    if (auto refresh_token = session->stored_refresh_token()) {
      try {
        deps.client()->signout(*refresh_token);
      } catch (const std::exception&) {
        // Revocation is best effort; the local sign-out below always happens.
      }
    }
    // Runs whether or not revocation succeeded, and the answer is always {"ok": true}.
    session->sign_out_locally();
    return http::Response::json(Json{{"ok", true}});
  });
}

void register_sign_in_routes(http::Router& router, const AccountRouteDeps& deps) {
  router.post("/start", [deps](const http::Request& request) {
    http::Validator validator;
    http::BodyReader body(request, validator);
    const std::string provider = body.required_string("provider");
    const auto invite_token = body.optional_string("invite_token");
    validator.finish();
    // Checked after validator.finish(), so a missing "provider" is reported by the validator and
    // only a present but unsupported one gives this 400.
    if (!is_supported_sign_in_provider(provider)) throw http::HttpError(400, "unsupported_provider");
    // The returned state is what the client later sends to /poll.
    const SignInStart started = deps.flows->start(provider, invite_token);
    return http::Response::json(Json{{"state", started.state},
                                     {"authorize_url", started.authorize_url},
                                     {"callback_url", started.callback_url}});
  });
  router.post("/poll", [deps](const http::Request& request) {
    http::Validator validator;
    http::BodyReader body(request, validator);
    const std::string state = body.required_string("state");
    validator.finish();
    // An empty outcome (a state not known to the flows) is answered with 404.
    const auto outcome = deps.flows->poll(state);
    if (!outcome) throw http::HttpError(404, "unknown_state");
    // The user is read from the session, not from the outcome, and only when the status is
    // "signed_in".
    return http::Response::json(Json{{"status", outcome->status},
                                     {"error", outcome->error ? Json(*outcome->error) : Json(nullptr)},
                                     {"user", outcome->status == "signed_in" ? poll_user(*deps.session()) : Json(nullptr)}});
  });
}

void register_team_routes(http::Router& router, const AccountRouteDeps& deps) {
  // A service failure maps with 502 here, and no refresh follows it.
  router.post("/claim-team", [deps](const http::Request&) {
    auto session = deps.session();
    const std::string token = held_access_token(*session);
    Json answer;
    try {
      answer = deps.client()->claim_team(token);
    } catch (const LicenseClientError& e) {
      throw service_http_error(e, 502);
    }
    // A newly granted "admin" role is in the next access token.
    session->force_refresh();
    return http::Response::json(answer);
  });
  router.get("/team/members", [deps](const http::Request&) {
    return team_call(deps, [](const LicenseClient& client, const std::string& token) { return client.list_members(token); });
  });
  // A missing "roles" sends an empty list; a missing "self_approve_allowed" is passed on as
  // nullopt.
  router.put("/team/{user_id}/roles", [deps](const http::Request& request) {
    http::Validator validator;
    http::BodyReader body = lenient_body(request, validator);
    const auto roles = body.optional_string_list("roles").value_or(std::vector<std::string>{});
    const auto self_approve = body.optional_bool("self_approve_allowed");
    validator.finish();
    const std::string user_id = request.param("user_id");
    // The [&] capture works because team_call calls the lambda before this handler returns.
    return team_call(deps, [&](const LicenseClient& client, const std::string& token) {
      return client.set_member_roles(token, user_id, roles, self_approve);
    });
  });
  router.post("/team/invite", [deps](const http::Request& request) {
    http::Validator validator;
    http::BodyReader body(request, validator);
    const std::string email = body.required_string("email");
    // "role" defaults to "developer" when the body omits it.
    const std::string role = body.string_or("role", "developer");
    validator.finish();
    return team_call(deps, [&](const LicenseClient& client, const std::string& token) {
      return client.invite_member(token, email, role);
    });
  });
  router.get("/team/invites", [deps](const http::Request&) {
    return team_call(deps, [](const LicenseClient& client, const std::string& token) { return client.list_invites(token); });
  });
  router.del("/team/members/{user_id}", [deps](const http::Request& request) {
    const std::string user_id = request.param("user_id");
    return team_call(deps, [&](const LicenseClient& client, const std::string& token) {
      return client.remove_member(token, user_id);
    });
  });
  router.del("/team/invites/{token}", [deps](const http::Request& request) {
    // Named invite so the lambda's token parameter keeps meaning the session's access token.
    const std::string invite = request.param("token");
    return team_call(deps, [&](const LicenseClient& client, const std::string& token) { return client.revoke_invite(token, invite); });
  });
  router.post("/team/join", [deps](const http::Request& request) {
    http::Validator validator;
    http::BodyReader body(request, validator);
    // The body's "token" is the invite token; the access token still comes from the session.
    const std::string invite = body.required_string("token");
    validator.finish();
    return team_call(deps, [&](const LicenseClient& client, const std::string& token) { return client.join_team(token, invite); });
  });
}

void register_approval_routes(http::Router& router, const AccountRouteDeps& deps) {
  router.post("/approvals", [deps](const http::Request& request) {
    http::Validator validator;
    http::BodyReader body = lenient_body(request, validator);
    const auto description = body.optional_string("description");
    const auto metadata = body.optional_object("metadata");
    validator.finish();
    // Only the fields the body sets are forwarded; with neither, {} is sent.
    Json record = Json::object();
    if (description) record["description"] = *description;
    if (metadata) record["metadata"] = *metadata;
    return passed_through(approval_call(
        deps, [&](const LicenseClient& client, const std::string& token) { return client.create_approval(token, record); }));
  });
  router.get("/approvals/pending", [deps](const http::Request&) {
    const HttpResponse answer = approval_call(
        deps, [](const LicenseClient& client, const std::string& token) { return client.list_pending_approvals(token); });
    // Any non-200 answer becomes an empty list with status 200; a transport failure still throws
    // 500 through approval_call.
    if (answer.status_code != 200) return http::Response::json(Json{{"approvals", Json::array()}});
    return http::Response::json(answer.body);
  });
  router.get("/approvals/{approval_id}", [deps](const http::Request& request) {
    const std::string id = request.param("approval_id");
    return passed_through(approval_call(
        deps, [&](const LicenseClient& client, const std::string& token) { return client.get_approval(token, id); }));
  });
  router.post("/approvals/{approval_id}/approve", [deps](const http::Request& request) {
    const std::string id = request.param("approval_id");
    const Json body = note_body(request);
    return passed_through(approval_call(
        deps, [&](const LicenseClient& client, const std::string& token) { return client.approve_approval(token, id, body); }));
  });
  router.post("/approvals/{approval_id}/reject", [deps](const http::Request& request) {
    const std::string id = request.param("approval_id");
    const Json body = note_body(request);
    return passed_through(approval_call(
        deps, [&](const LicenseClient& client, const std::string& token) { return client.reject_approval(token, id, body); }));
  });
  // Dismiss is a PATCH with no body read; the id from the path is all that is sent.
  router.patch("/approvals/{approval_id}/dismiss", [deps](const http::Request& request) {
    const std::string id = request.param("approval_id");
    return passed_through(approval_call(
        deps, [&](const LicenseClient& client, const std::string& token) { return client.dismiss_approval(token, id); }));
  });
}

}  // namespace

void register_auth_routes(http::Router& router, AccountRouteDeps deps) {
  // Defaults are filled in first, so the SignInFlows built below gets the same client, session and
  // installation id as the routes.
  deps = with_defaults(std::move(deps));
  if (!deps.flows) deps.flows = std::make_shared<SignInFlows>(SignInDeps{deps.client, deps.session, deps.installation_id});
  register_session_routes(router, deps);
  register_sign_in_routes(router, deps);
  register_team_routes(router, deps);
  register_approval_routes(router, deps);
}

}  // namespace corvantis::account
