/*
 * Client for the account and license service. LicenseClient builds each request in send, which
 * adds the JSON and User-Agent headers and an optional bearer token, and passes it to an
 * AccountTransport. The default CurlAccountTransport sends it through the shared curl transport
 * with 10-second limits, always returns the body as a JSON object, and turns offline mode and
 * network failures into LicenseClientError with secrets scrubbed from the text. Most typed methods
 * check the status through accept, which returns the body on an accepted status and otherwise
 * throws an error with a message and a kind; the token endpoints decode the body into a TokenPair.
 * The approval, diagnostics and feedback methods return the raw HttpResponse and leave the status
 * to the caller.
 */
#include "corvantis/account/account_client.h"

#include <chrono>
#include <functional>
#include <initializer_list>

#include "corvantis/core/env.h"
#include "corvantis/core/switches.h"
#include "corvantis/core/text.h"
#include "corvantis/http/request.h"
#include "corvantis/net/http_client.h"

namespace corvantis::account {
namespace {

using core::Json;

constexpr std::string_view kUserAgent = "Corvantis-Desktop/0.2.12 (https://corvantis.app)";
// Used both as the connect limit and as the limit for the whole request.
constexpr std::chrono::milliseconds kAccountTimeout{10000};

using Secrets = std::initializer_list<std::string_view>;

// Every occurrence of a secret becomes "<redacted>", so an answer or a library message that echoes
// a token, a code or an invitation cannot carry it into an error text.
std::string scrubbed(std::string text, Secrets secrets) {
  // An empty secret is skipped, so an absent token leaves the text as it is.
  for (std::string_view secret : secrets)
    if (!secret.empty()) text = core::replace_all(text, secret, "<redacted>");
  return text;
}

// Always yields an object: a blank body gives {}, text that does not parse gives {"raw": text}
// with bad UTF-8 replaced, and valid JSON that is not an object, such as [1,2], gives {"raw":
// [1,2]}.
Json parse_body(const std::string& text) {
  if (core::trim(text).empty()) return Json::object();
  Json parsed = core::parse_json_or_discarded(text);
  if (parsed.is_discarded()) return Json{{"raw", core::utf8_replace(text)}};
  if (parsed.is_object()) return parsed;
  return Json{{"raw", std::move(parsed)}};
}

// The body's `error` as text, or `fallback`.
std::string error_of(const Json& body, const std::string& fallback, Secrets secrets) {
  // A string error is used as it is and any other value as its JSON text, both scrubbed; an absent
  // or null error gives the fallback unscrubbed.
  auto it = body.find("error");
  if (it == body.end() || it->is_null()) return fallback;
  return scrubbed(it->is_string() ? it->get<std::string>() : core::dump_json(*it), secrets);
}

// For example returned("/v1/me", 401) gives "/v1/me returned 401".
std::string returned(const std::string& what, int status) { return what + " returned " + std::to_string(status); }

// One identifier as a single path segment: "/", "?", "%" and the rest are escaped, and a segment of
// only dots is escaped too, since URL normalisation would otherwise climb to another path.
std::string path_segment(const std::string& id, const char* name) {
  // An empty identifier fails before any request is sent, with status 400 and kind bad_request.
  if (id.empty()) throw LicenseClientError(std::string(name) + " must not be empty", 400, "bad_request");
  std::string encoded = http::percent_encode(id);
  // When the encoded text is only dots, such as "..", each dot becomes %2E, giving "%2E%2E".
  if (encoded.find_first_not_of('.') == std::string::npos) encoded = core::replace_all(encoded, ".", "%2E");
  return encoded;
}

using KindOf = std::string (*)(int status);
// Status-to-kind choices for accept's fallback: 401 is unauthorized only where named, and
// kind_client_or_server files it under client_error.
std::string kind_server_error(int) { return "server_error"; }
std::string kind_unauthorized_or_server(int status) { return status == 401 ? "unauthorized" : "server_error"; }
std::string kind_client_or_server(int status) { return status < 500 ? "client_error" : "server_error"; }
// For example 401 gives unauthorized, 404 client_error and 503 server_error.
std::string kind_by_class(int status) {
  if (status == 401) return "unauthorized";
  return status >= 500 ? "server_error" : "client_error";
}

// A status with its own message and kind; `from_body`: the message is the body's `error`, with
// `message` as the fallback.
struct StatusRule {
  int status;
  const char* message;
  const char* kind;
  // When false the fixed message is used and the body is not read.
  bool from_body = false;
};

constexpr StatusRule kForbidden{403, "forbidden", "forbidden"};
constexpr StatusRule kNotFound{404, "not found", "not_found"};

// The body when the status is one of `ok`; else the error of the first matching rule, else
// `fallback`'s message with `kind_of`'s kind. The error carries the status; `secret` is kept out of a
// message taken from the body.
Json accept(const HttpResponse& response, std::initializer_list<int> ok, std::initializer_list<StatusRule> rules,
            const std::function<std::string(const HttpResponse&)>& fallback, KindOf kind_of,
            std::string_view secret = {}) {
  // Accepted statuses are checked first, then the rules in order, and the first rule with the
  // status throws; only a status matched by neither reaches the fallback. For example list_members
  // on 403 throws "forbidden" with kind forbidden, and on 500 throws "/v1/team/members returned
  // 500" with kind server_error.
  const int status = response.status_code;
  for (int good : ok)
    if (status == good) return response.body;
  for (const StatusRule& rule : rules) {
    if (rule.status != status) continue;
    // The secret is applied only here; fallback messages that read the body scrub it themselves.
    std::string message = rule.from_body ? error_of(response.body, rule.message, {secret}) : rule.message;
    throw LicenseClientError(message, status, rule.kind);
  }
  throw LicenseClientError(fallback(response), status, kind_of(status));
}

// A missing or non-string value gives an empty string.
std::string text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long integer_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  // A missing or non-numeric value gives 0; a float is cut toward zero, so 3599.9 gives 3599.
  return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

TokenPair token_pair(const Json& body) {
  TokenPair pair;
  pair.access_token = text_field(body, "access_token");
  pair.refresh_token = text_field(body, "refresh_token");
  pair.access_token_expires_in = integer_field(body, "access_token_expires_in");
  pair.refresh_token_expires_in = integer_field(body, "refresh_token_expires_in");
  auto user = body.find("user");
  // User fields stay empty unless user is an object.
  if (user != body.end() && user->is_object()) {
    pair.user_id = text_field(*user, "user_id");
    pair.email = text_field(*user, "email");
    pair.display_name = text_field(*user, "display_name");
  }
  return pair;
}

// Sign-in code exchange and refresh: only 200 is success.
TokenPair token_answer(const HttpResponse& response, const std::string& path, std::string_view secret) {
  // Any status but 200 throws; a 400 with {"error":"invalid_grant"} on exchange gives
  // "/v1/auth/exchange returned 400: invalid_grant" with kind client_error, and 401 is a
  // client_error too.
  Json body = accept(
      response, {200}, {},
      [&](const HttpResponse& r) { return returned(path, r.status_code) + ": " + error_of(r.body, "unknown", {secret}); },
      kind_client_or_server);
  return token_pair(body);
}

class CurlAccountTransport : public AccountTransport {
 public:
  HttpResponse request(const std::string& method, const std::string& url, const std::optional<Json>& body,
                       const HeaderPairs& headers) override {
    // Offline mode fails before any network use, with no status and kind offline.
    if (core::is_offline()) throw LicenseClientError("offline", std::nullopt, "offline");
    net::HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = headers;
    // A body is serialised only when given, so GET and bodiless DELETE requests send none.
    if (body) request.body = core::dump_json(*body);
    request.connect_timeout = kAccountTimeout;
    request.timeout = kAccountTimeout;
    try {
      net::HttpResponse response = net::CurlTransport::shared().send(request);
      // Any status is returned as it is; judging it is left to LicenseClient's methods.
      return HttpResponse{response.status, parse_body(response.body)};
    } catch (const net::TransportError& error) {
      // A transport failure has no status and kind network, and its text is scrubbed before use.
      throw LicenseClientError("network error: " + reason(error.what(), url, body, headers), std::nullopt, "network");
    }
  }

 private:
  // The library's text without the address's path and query (they may name an invitation) or any
  // credential the request carried.
  static std::string reason(std::string text, const std::string& url, const std::optional<Json>& body,
                            const HeaderPairs& headers) {
    if (auto scheme = url.find("://"); scheme != std::string::npos)
      if (auto path = url.find('/', scheme + 3); path != std::string::npos) text = scrubbed(text, {url.substr(path)});
    // The token is what follows the 7 characters of "Bearer ".
    for (const auto& [name, value] : headers)
      if (core::to_lower(name) == "authorization" && value.starts_with("Bearer "))
        text = scrubbed(text, {std::string_view(value).substr(7)});
    // Every top-level string value of an object body, such as a code, refresh token or invite
    // token, is scrubbed; nested values are not.
    if (body && body->is_object())
      for (const auto& [key, value] : body->items())
        if (value.is_string()) text = scrubbed(text, {value.get<std::string>()});
    return text;
  }
};

}  // namespace

std::shared_ptr<AccountTransport> default_account_transport() { return std::make_shared<CurlAccountTransport>(); }

std::string license_base_url() {
  std::string base(core::trim(core::Env::get_or("CORVANTIS_LICENSE_BASE_URL", "")));
  if (base.empty()) base = kDefaultLicenseBaseUrl;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Trailing slashes are removed so that base_url_ joined with a path starting with "/" has a single
// slash.
LicenseClient::LicenseClient(std::string base_url, std::shared_ptr<AccountTransport> transport)
    : base_url_(std::move(base_url)), transport_(std::move(transport)) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

HttpResponse LicenseClient::send(const std::string& method, const std::string& path, const std::optional<Json>& body,
                                 const std::optional<std::string>& access_token) const {
  // Content-Type is added only with a body and Authorization only with a token.
  HeaderPairs headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  if (body) headers.emplace_back("Content-Type", "application/json");
  if (access_token) headers.emplace_back("Authorization", "Bearer " + *access_token);
  return transport_->request(method, base_url_ + path, body, headers);
}

// Builds the address only, without sending anything; each value is percent-encoded, and invite is
// added only when an invitation token is given.
std::string LicenseClient::build_authorize_url(const std::string& provider, const std::string& installation_id,
                                               const std::string& desktop_redirect,
                                               const std::optional<std::string>& invite_token) const {
  std::string url = base_url_ + "/v1/auth/start?provider=" + http::percent_encode(provider) +
                    "&installation_id=" + http::percent_encode(installation_id) +
                    "&desktop_redirect=" + http::percent_encode(desktop_redirect);
  if (invite_token) url += "&invite=" + http::percent_encode(*invite_token);
  return url;
}

TokenPair LicenseClient::exchange(const std::string& code, const std::string& installation_id) const {
  const Json body = {{"code", code}, {"installation_id", installation_id}};
  // The code is passed as the secret, so an error that echoes it is scrubbed.
  return token_answer(send("POST", "/v1/auth/exchange", body, std::nullopt), "/v1/auth/exchange", code);
}

TokenPair LicenseClient::refresh(const std::string& refresh_token) const {
  const Json body = {{"refresh_token", refresh_token}};
  return token_answer(send("POST", "/v1/auth/refresh", body, std::nullopt), "/v1/auth/refresh", refresh_token);
}

// Only a status of 500 or more throws; any lower status, 401 and 404 included, counts as done.
void LicenseClient::signout(const std::string& refresh_token) const {
  const HttpResponse response = send("POST", "/v1/auth/signout", Json{{"refresh_token", refresh_token}}, std::nullopt);
  if (response.status_code >= 500)
    throw LicenseClientError("signout failed: " + std::to_string(response.status_code), response.status_code,
                             "server_error");
}

// Both 200 and 201 succeed; any other status, even a 4xx, has kind server_error.
Json LicenseClient::claim_team(const std::string& access_token) const {
  return accept(
      send("POST", "/v1/auth/claim-team", std::nullopt, access_token), {200, 201}, {},
      [](const HttpResponse& r) { return "claim-team failed: " + std::to_string(r.status_code); }, kind_server_error);
}

// A 401 has kind unauthorized and any other failing status server_error.
Json LicenseClient::me(const std::string& access_token) const {
  return accept(
      send("GET", "/v1/me", std::nullopt, access_token), {200}, {},
      [](const HttpResponse& r) { return returned("/v1/me", r.status_code); }, kind_unauthorized_or_server);
}

Json LicenseClient::get_preferences(const std::string& access_token) const {
  return accept(
      send("GET", "/v1/me/preferences", std::nullopt, access_token), {200}, {},
      [](const HttpResponse& r) { return returned("/v1/me/preferences GET", r.status_code); },
      kind_unauthorized_or_server);
}

Json LicenseClient::put_preferences(const std::string& access_token, const Json& partial) const {
  return accept(
      send("PUT", "/v1/me/preferences", partial, access_token), {200}, {},
      [&](const HttpResponse& r) {
        // The body's error is scrubbed of the access token before it joins the message.
        return returned("/v1/me/preferences PUT", r.status_code) + ": " + error_of(r.body, "unknown", {access_token});
      },
      kind_by_class);
}

Json LicenseClient::upload_usage(const std::string& access_token, const Json& events) const {
  // The events are sent wrapped as {"events": events}.
  return accept(
      send("POST", "/v1/usage", Json{{"events", events}}, access_token), {200}, {},
      [&](const HttpResponse& r) {
        return returned("/v1/usage", r.status_code) + ": " + error_of(r.body, "unknown", {access_token});
      },
      kind_by_class);
}

Json LicenseClient::list_members(const std::string& access_token) const {
  return accept(
      send("GET", "/v1/team/members", std::nullopt, access_token), {200}, {kForbidden},
      [](const HttpResponse& r) { return returned("/v1/team/members", r.status_code); }, kind_server_error);
}

Json LicenseClient::set_member_roles(const std::string& access_token, const std::string& user_id,
                                     const std::vector<std::string>& roles,
                                     std::optional<bool> self_approve_allowed) const {
  // The user id is encoded as a single segment and an empty one throws before sending.
  const std::string path = "/v1/users/" + path_segment(user_id, "user_id") + "/roles";
  Json body = {{"roles", roles}};
  // self_approve_allowed is sent only when given.
  if (self_approve_allowed) body["self_approve_allowed"] = *self_approve_allowed;
  return accept(
      send("PUT", path, body, access_token), {200}, {kForbidden},
      [&](const HttpResponse& r) { return returned(path, r.status_code); }, kind_server_error);
}

Json LicenseClient::invite_member(const std::string& access_token, const std::string& email,
                                  const std::string& role) const {
  return accept(
      send("POST", "/v1/team/invite", Json{{"email", email}, {"role", role}}, access_token), {200},
      {kForbidden, {400, "bad request", "bad_request"}},
      [](const HttpResponse& r) { return returned("/v1/team/invite", r.status_code); }, kind_server_error);
}

Json LicenseClient::list_invites(const std::string& access_token) const {
  return accept(
      send("GET", "/v1/team/invites", std::nullopt, access_token), {200}, {kForbidden},
      [](const HttpResponse& r) { return returned("/v1/team/invites", r.status_code); }, kind_server_error);
}

Json LicenseClient::remove_member(const std::string& access_token, const std::string& user_id) const {
  const std::string path = "/v1/team/members/" + path_segment(user_id, "user_id");
  // A 400 takes its message from the body's error, scrubbed of the access token, with
  // "bad_request" as the fallback; 403 and 404 keep their fixed messages.
  return accept(
      send("DELETE", path, std::nullopt, access_token), {200},
      {kForbidden, kNotFound, {400, "bad_request", "bad_request", true}},
      [&](const HttpResponse& r) { return returned(path + " DELETE", r.status_code); }, kind_server_error,
      access_token);
}

Json LicenseClient::revoke_invite(const std::string& access_token, const std::string& invite_token) const {
  const std::string path = "/v1/team/invites/" + path_segment(invite_token, "invite token");
  return accept(
      send("DELETE", path, std::nullopt, access_token), {200}, {kForbidden, kNotFound},
      [](const HttpResponse& r) { return returned("/v1/team/invites/<token> DELETE", r.status_code); },
      kind_server_error);
}

Json LicenseClient::join_team(const std::string& access_token, const std::string& invite_token) const {
  return accept(
      send("POST", "/v1/team/join", Json{{"token", invite_token}}, access_token), {200},
      {{409, "already on a team", "conflict"}, {404, "invite not found or expired", "not_found"}, kForbidden},
      [](const HttpResponse& r) { return returned("/v1/team/join", r.status_code); }, kind_server_error);
}

// This method and the approval, diagnostics and feedback ones below return the response for any
// status; only offline mode and transport failures throw.
HttpResponse LicenseClient::create_approval(const std::string& access_token, const Json& body) const {
  return send("POST", "/v1/approvals", body, access_token);
}

HttpResponse LicenseClient::list_pending_approvals(const std::string& access_token) const {
  return send("GET", "/v1/approvals/pending", std::nullopt, access_token);
}

HttpResponse LicenseClient::get_approval(const std::string& access_token, const std::string& approval_id) const {
  return send("GET", "/v1/approvals/" + path_segment(approval_id, "approval_id"), std::nullopt, access_token);
}

HttpResponse LicenseClient::approve_approval(const std::string& access_token, const std::string& approval_id,
                                             const Json& body) const {
  return send("POST", "/v1/approvals/" + path_segment(approval_id, "approval_id") + "/approve", body, access_token);
}

HttpResponse LicenseClient::reject_approval(const std::string& access_token, const std::string& approval_id,
                                            const Json& body) const {
  return send("POST", "/v1/approvals/" + path_segment(approval_id, "approval_id") + "/reject", body, access_token);
}

HttpResponse LicenseClient::dismiss_approval(const std::string& access_token, const std::string& approval_id) const {
  // An empty object is sent as the body, so the request carries a Content-Type header.
  return send("PATCH", "/v1/approvals/" + path_segment(approval_id, "approval_id") + "/dismiss", Json::object(),
              access_token);
}

HttpResponse LicenseClient::upload_diagnostics(const std::string& access_token, const Json& body) const {
  return send("POST", "/v1/diagnostics:upload", body, access_token);
}

HttpResponse LicenseClient::upload_feedback(const std::string& access_token, const Json& body) const {
  return send("POST", "/v1/feedback", body, access_token);
}

// The base URL is read from the environment when this is called.
std::shared_ptr<LicenseClient> build_default_client() {
  return std::make_shared<LicenseClient>(license_base_url(), default_account_transport());
}

}  // namespace corvantis::account
