/*
 * Sends Azure DevOps REST calls authenticated by a personal access token and turns responses into
 * answers or errors through classify_azure. send builds the URL from the base (overridable by a
 * setting), the call's path, a fixed api-version and any query, then runs the exchange through the
 * shared rest_detail helpers.
 */
#include "corvantis/core/text.h"
#include "corvantis/net/retry_after.h"
#include "rest_exchange.h"

namespace corvantis::trackers {
namespace {

using rest_detail::CallLabel;
using rest_detail::Verdict;

// Only 200, 201, 202 and 204 are parsed as answers; sign-in redirects become 401, other 2xx codes
// 502, and a 503 that carries Retry-After is reported as a 429 rate limit.
Verdict classify_azure(const net::HttpResponse& response, const CallLabel& call) {
  const int status = response.status;
  if (status == 200 || status == 201 || status == 202 || status == 204) return rest_detail::json_answer(response, call);
  // The service answers a refused token with its sign-in page (203) or a redirect to it, not a 401.
  if (status == 203)
    return Verdict::failed(401, call.status_text(status, "") + ": credentials refused (the service answered with a sign-in page)");
  if (status >= 300 && status < 400)
    return Verdict::failed(401, call.status_text(status, "") + ": credentials refused (redirected to sign-in)");
  if (status >= 200 && status < 300) return Verdict::failed(502, call.status_text(status, "") + ": unexpected answer");
  std::string text = call.status_text(status, response.body);
  if (status == 429) return Verdict::rate_limited(429, text, net::retry_after(response));
  if (status == 503) {
    auto wait = net::retry_after(response);
    return Verdict::rate_limited(wait ? 429 : 503, text, wait);
  }
  return Verdict::failed(status, text);
}

}  // namespace

AzureDevOpsRest::AzureDevOpsRest(std::string label, std::string pat, RestOptions options)
    : label_(std::move(label)), pat_(std::move(pat)), base_(base_url()), options_(std::move(options)) {}

std::string AzureDevOpsRest::base_url() {
  return rest_detail::setting_url("CORVANTIS_AZURE_DEVOPS_BASE_URL", "https://dev.azure.com");
}

core::Json AzureDevOpsRest::send(const RestCall& call) const {
  // Extra query pairs follow the api-version, e.g. wiql's pair gives
  // ?api-version=7.0&timePrecision=true.
  std::string url = base_ + call.path + "?api-version=7.0";
  if (!call.query.empty()) url += "&" + form_encode(call.query);
  net::HttpRequest request = rest_detail::base_request(call, url, options_);
  // The credentials are ':' plus the token, base64-encoded, that is an empty user name with the
  // token as password.
  const std::string credentials = core::base64_encode(":" + pat_);
  request.header("Authorization", "Basic " + credentials);
  request.header("Accept", "application/json");
  // Messages show the operation when the caller set one, else the full URL.
  const CallLabel label{label_, call.method, call.shown.empty() ? url : call.shown};
  return rest_detail::run_exchange(request, label, options_, {pat_, credentials},
                                   [&](const net::HttpResponse& response) { return classify_azure(response, label); });
}

}  // namespace corvantis::trackers
