// /api/account/preferences: the signed-in user's account-wide preferences, normalised into a fixed
// envelope. A call refused with 401 is retried once after a refresh of the session.
#include "corvantis/account/routes.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"
#include "routes_support.h"

namespace corvantis::account {

namespace {

using core::Json;

// Used as the leeway after a 401, so any token expiring within about 11.5 days counts as stale and
// the refresh happens even though the token looked fresh.
constexpr long long kPreferenceRefreshAnyway = 1000000;  // seconds: every access token counts as expiring

// Each field falls back when the service omits it or sends the wrong type: telemetry true,
// language "en", the two text fields null.
Json preferences_envelope(const Json& body) {
  auto text_or_null = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? *it : Json(nullptr);
  };
  auto telemetry = body.find("telemetry_opt_in");
  auto language = body.find("language");
  std::string language_text = "en";
  if (language != body.end() && !language->is_null())
    language_text = language->is_string() ? language->get<std::string>() : language->dump();
  return Json{{"telemetry_opt_in", telemetry != body.end() && telemetry->is_boolean() ? telemetry->get<bool>() : true},
              {"language", language_text},
              {"display_name_override", text_or_null("display_name_override")},
              {"updated_at", text_or_null("updated_at")}};
}

// The keys the body sets, with null kept: the service clears a preference set to null.
Json preference_update(const http::Request& request) {
  http::Validator validator;
  http::BodyReader body = lenient_body(request, validator);
  const Json raw = body.json();
  Json partial = Json::object();
  // Checking the raw body separates an absent key (left out, untouched) from an explicit null
  // (sent as null to clear it).
  if (raw.contains("telemetry_opt_in")) {
    auto value = body.optional_bool("telemetry_opt_in");
    partial["telemetry_opt_in"] = value ? Json(*value) : Json(nullptr);
  }
  for (const char* key : {"language", "display_name_override"}) {
    if (!raw.contains(key)) continue;
    auto value = body.optional_string(key);
    partial[key] = value ? Json(*value) : Json(nullptr);
  }
  validator.finish();
  return partial;
}

// The service's own status when the error carries one, else 502.
http::HttpError preference_error(const LicenseClientError& error) { return service_http_error(error, 502); }

using PreferenceCall = std::function<Json(const LicenseClient&, const std::string& access_token)>;

// Runs `call` with a fresh access token; a 401 leads to one refresh and one more try.
Json call_with_retry(const AccountRouteDeps& deps, const PreferenceCall& call) {
  auto session = deps.session();
  // Signed-out callers get 401 before any network call.
  if (!session->status().user) throw http::HttpError(401, "not_signed_in");
  // A token within the default 30 seconds of expiry is renewed before the first try.
  session->refresh_if_needed();
  std::string token = session->session().access_token;
  if (token.empty()) throw http::HttpError(401, "no_access_token");
  auto client = deps.client();
  try {
    return call(*client, token);
  } catch (const LicenseClientError& e) {
    // Only a 401 earns the retry; any other service error is answered at once.
    if (e.status_code() != 401) throw preference_error(e);
  }
  // A failed refresh ends with 401; a refused one has also signed the session out locally.
  if (!session->refresh_if_needed(kPreferenceRefreshAnyway)) throw http::HttpError(401, "refresh_failed");
  token = session->session().access_token;
  if (token.empty()) throw http::HttpError(401, "no_access_token_after_refresh");
  // The second try is the last: any failure here, 401 included, goes to the caller.
  try {
    return call(*client, token);
  } catch (const LicenseClientError& e) {
    throw preference_error(e);
  }
}

Json current_preferences(const AccountRouteDeps& deps) {
  return call_with_retry(deps, [](const LicenseClient& client, const std::string& token) { return client.get_preferences(token); });
}

}  // namespace

void register_account_routes(http::Router& router, AccountRouteDeps deps) {
  // Both handlers capture copies of these filled-in deps.
  deps = with_defaults(std::move(deps));
  router.get("/preferences", [deps](const http::Request&) {
    return http::Response::json(preferences_envelope(current_preferences(deps)));
  });
  router.put("/preferences", [deps](const http::Request& request) {
    const Json partial = preference_update(request);
    // A PUT naming none of the three keys, an empty body included, sends nothing and answers like
    // a GET.
    if (partial.empty()) return http::Response::json(preferences_envelope(current_preferences(deps)));
    return http::Response::json(preferences_envelope(call_with_retry(
        deps, [&](const LicenseClient& client, const std::string& token) { return client.put_preferences(token, partial); })));
  });
}

}  // namespace corvantis::account
