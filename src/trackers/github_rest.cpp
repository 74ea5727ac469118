/*
 * Sends authenticated requests to GitHub's REST and GraphQL endpoints and turns each HTTP answer
 * into a verdict that rest_detail::run_exchange acts on. github_request adds a bearer token and
 * the configured headers to the base request. classify_github sorts each answer into success, rate
 * limiting or failure, and classify_graphql goes on to check GraphQL answers for an errors array
 * and a data object. A rate-limited verdict carries a wait taken from retry-after or from the
 * quota reset time. The constructor strips trailing slashes from the configured base, so call
 * paths can be appended to it directly.
 */
#include <charconv>

#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/net/retry_after.h"
#include "rest_exchange.h"

namespace corvantis::trackers {
namespace {

using rest_detail::CallLabel;
using rest_detail::Verdict;
using std::chrono::milliseconds;

// Yields a value only when the whole trimmed header parses as an integer; empty, non-numeric or
// partly numeric text such as "12s" gives nullopt.
std::optional<long long> integer_header(const net::HttpResponse& response, std::string_view name) {
  const std::string raw = response.header(name);
  std::string_view text = core::trim(raw);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The wait a rate-limited answer asks for: retry-after, else the reset time of an exhausted quota.
std::optional<milliseconds> github_wait(const net::HttpResponse& response) {
  if (auto wait = net::retry_after(response)) return wait;
  // A missing or unparsable remaining count compares unequal to zero, so only an explicit "0" goes
  // on to the reset time.
  if (integer_header(response, "x-ratelimit-remaining") != 0) return std::nullopt;
  auto reset = integer_header(response, "x-ratelimit-reset");
  if (!reset) return std::nullopt;
  // The reset header is in epoch seconds: a reset of 1000 while now is 970 gives 30 s, so 30000
  // ms; a reset already past is clamped to zero.
  const long long seconds = *reset - static_cast<long long>(core::unix_seconds(core::now()));
  return milliseconds(std::max<long long>(0, seconds) * 1000);
}

// GitHub refuses an exhausted quota with 403, like a token without access; these tell them apart.
bool rate_limited(const net::HttpResponse& response) {
  if (response.status == 429) return true;
  if (response.status != 403) return false;
  // A 403 counts as rate limited when remaining is zero, a retry-after header is present, or the
  // body mentions "rate limit" in any letter case.
  return integer_header(response, "x-ratelimit-remaining") == 0 || !response.header("retry-after").empty() ||
         core::to_lower(response.body).find("rate limit") != std::string::npos;
}

// Any mapping other than PassThrough folds 401 and 403 into 401 and every 5xx into 502 (503
// becomes 502); other statuses pass unchanged.
int mapped_status(int status, GitHubRest::StatusMapping mapping) {
  if (mapping == GitHubRest::StatusMapping::PassThrough) return status;
  if (status == 401 || status == 403) return 401;
  if (status >= 500) return 502;
  return status;
}

Verdict classify_github(const net::HttpResponse& response, const CallLabel& call, GitHubRest::StatusMapping mapping) {
  if (response.status >= 200 && response.status < 300) return rest_detail::json_answer(response, call);
  std::string text = call.status_text(response.status, response.body);
  // Rate limiting is tested before status mapping, so a quota 403 is reported as 429 rather than
  // being folded into 401.
  if (rate_limited(response)) return Verdict::rate_limited(429, std::move(text), github_wait(response));
  return Verdict::failed(mapped_status(response.status, mapping), std::move(text));
}

Verdict classify_graphql(const net::HttpResponse& response, const CallLabel& call, const GitHubRest::Settings& settings) {
  Verdict verdict = classify_github(response, call, settings.mapping);
  // Only a successful JSON answer is inspected further; HTTP failures and rate limits are returned
  // as they are.
  if (verdict.kind != Verdict::Kind::Done) return verdict;
  const core::Json& answer = verdict.value;
  const std::string& label = settings.graphql_label;
  if (!answer.is_object()) return Verdict::failed(502, label + ": GraphQL response was not a JSON object");
  auto errors = answer.find("errors");
  // The text uses only the first error's string message, or that error's JSON dump when it has
  // none. Any error whose type is RATE_LIMITED makes the whole answer rate limited; otherwise the
  // answer fails with 400.
  if (errors != answer.end() && errors->is_array() && !errors->empty()) {
    const core::Json& first = errors->front();
    auto message = first.is_object() ? first.find("message") : first.end();
    std::string text = label + " GraphQL error: " +
                       (first.is_object() && message != first.end() && message->is_string() ? message->get<std::string>()
                                                                                              : core::dump_json(first));
    for (const auto& error : *errors)
      if (error.is_object() && error.value("type", core::Json()) == "RATE_LIMITED")
        return Verdict::rate_limited(429, std::move(text), github_wait(response));
    return Verdict::failed(400, std::move(text));
  }
  auto data = answer.find("data");
  // An absent or null data field yields an empty object rather than a failure.
  if (data == answer.end() || data->is_null()) return Verdict::done(core::Json::object());
  if (!data->is_object()) return Verdict::failed(502, label + ": GraphQL response missing data");
  return Verdict::done(*data);
}

net::HttpRequest github_request(const RestCall& call, const std::string& url, const std::string& token,
                                const GitHubRest::Settings& settings, const RestOptions& options) {
  net::HttpRequest request = rest_detail::base_request(call, url, options);
  request.header("Authorization", "Bearer " + token);
  for (const auto& [name, value] : settings.headers) request.header(name, value);
  return request;
}

}  // namespace

GitHubRest::GitHubRest(std::string token, Settings settings, RestOptions options)
    : token_(std::move(token)), settings_(std::move(settings)), base_(settings_.base), options_(std::move(options)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  // When the configured base is empty or only slashes, the base comes from base_url.
  if (base_.empty()) base_ = base_url();
}

std::string GitHubRest::base_url() { return rest_detail::setting_url("CORVANTIS_GITHUB_API_URL", "https://api.github.com"); }

core::Json GitHubRest::send(const RestCall& call) const {
  std::string url = base_ + call.path;
  // Query parameters are joined with "&" when the path already holds a "?", else with "?".
  if (!call.query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + form_encode(call.query);
  const net::HttpRequest request = github_request(call, url, token_, settings_, options_);
  // Labels show call.shown when it is set, else the full URL.
  const CallLabel label{settings_.label, call.method, call.shown.empty() ? url : call.shown};
  return rest_detail::run_exchange(request, label, options_, {token_}, [&](const net::HttpResponse& response) {
    return classify_github(response, label, settings_.mapping);
  });
}

core::Json GitHubRest::graphql(const std::string& query, const core::Json& variables) const {
  // Every GraphQL call posts a body of query and variables to /graphql with no query parameters.
  RestCall call{"POST", "/graphql", {}, core::Json{{"query", query}, {"variables", variables}}};
  const std::string url = base_ + call.path;
  const net::HttpRequest request = github_request(call, url, token_, settings_, options_);
  const CallLabel label{settings_.label, call.method, url};
  return rest_detail::run_exchange(request, label, options_, {token_}, [&](const net::HttpResponse& response) {
    return classify_graphql(response, label, settings_);
  });
}

}  // namespace corvantis::trackers
