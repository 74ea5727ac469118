/*
 * Provides URL and form encoding helpers plus the pieces of the shared request loop. base_request
 * builds the HttpRequest. run_exchange sends it and asks the service's classifier for a Verdict,
 * sleeping and resending on rate limits. json_answer is the classifier step for successful bodies.
 * Every error thrown from the loop has its text scrubbed of the caller's secrets and the tracker
 * secrets.
 */
#include "rest_exchange.h"

#include <algorithm>
#include <thread>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"
#include "corvantis/http/request.h"
#include "corvantis/net/http_client.h"
#include "corvantis/trackers/redact.h"

namespace corvantis::trackers {

std::string encode_path(std::string_view text) {
  // Each segment is percent-encoded on its own, so the slashes between segments stay literal path
  // separators.
  std::vector<std::string> segments = core::split(text, '/');
  for (auto& segment : segments) segment = http::percent_encode(segment);
  return core::join(segments, "/");
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    // Pairs are joined with '&' in the given order, with name and value each percent-encoded.
    out += http::percent_encode(name) + "=" + http::percent_encode(value);
  }
  return out;
}

bool is_decimal_id(std::string_view text) {
  // Only ASCII digits count and there is no length limit, so "007" passes while "" and "-1" do
  // not.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace rest_detail {

std::string CallLabel::status_text(int status, const std::string& body) const {
  std::string text = label + " " + method + " " + shown + " -> " + std::to_string(status);
  // Invalid UTF-8 in the body is replaced before the utf8_prefix cap of 500, which keeps error
  // texts short and printable.
  if (!body.empty()) text += ": " + core::utf8_prefix(core::utf8_replace(body), 500);
  return text;
}

Verdict json_answer(const net::HttpResponse& response, const CallLabel& call) {
  // A 204 or a whitespace-only body is success with a null value, not a parse error.
  if (response.status == 204 || core::trim(response.body).empty()) return Verdict::done(nullptr);
  core::Json value = core::parse_json_or_discarded(response.body);
  if (value.is_discarded()) {
    std::string type = response.header("content-type");
    // A non-JSON answer is reported as 502 with the status line but without the body, plus the
    // content type when the service sent one.
    return Verdict::failed(502, call.status_text(response.status, "") + ": the answer is not JSON" +
                                    (type.empty() ? "" : " (" + type + ")"));
  }
  return Verdict::done(std::move(value));
}

std::string setting_url(std::string_view name, std::string_view fallback) {
  std::string url(core::trim(core::Env::get_or(name, fallback)));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

net::HttpRequest base_request(const RestCall& call, const std::string& url, const RestOptions& options) {
  net::HttpRequest request;
  request.method = call.method;
  request.url = url;
  request.timeout = options.timeout;
  if (call.body) {
    request.body = core::dump_json(*call.body);
    request.header("Content-Type", call.content_type);
  }
  return request;
}

core::Json run_exchange(const net::HttpRequest& request, const CallLabel& call, const RestOptions& options,
                        const std::vector<std::string>& secrets, const Classifier& classify) {
  // Without an injected transport, the shared curl transport is used.
  net::Transport& transport = options.transport ? *options.transport : net::CurlTransport::shared();
  std::vector<std::string> all_secrets = secrets;
  for (auto& secret : tracker_secrets()) all_secrets.push_back(std::move(secret));
  // This local copy doubles after every retry. For example, with backoff 500ms and no wait from
  // the service, the retries wait 500, 1000 and then 2000 ms.
  auto backoff = options.backoff;
  for (int retry = 0;; ++retry) {
    net::HttpResponse response;
    try {
      response = transport.send(request);
    } catch (const net::TransportError& e) {
      // Transport failures are never retried here; they become a RestTransportError that keeps the
      // error kind.
      throw RestTransportError(scrub(call.label + " " + call.method + " " + call.shown + ": " + e.what(), all_secrets), e.kind());
    }
    Verdict verdict = classify(response);
    if (verdict.kind == Verdict::Kind::Done) return std::move(verdict.value);
    // A retry happens only while retries remain and any wait the service asked for is within
    // max_wait. With max_rate_limit_retries 3, at most four sends happen before the verdict is
    // thrown.
    if (verdict.kind == Verdict::Kind::RateLimited && retry < options.max_rate_limit_retries &&
        (!verdict.wait || *verdict.wait <= options.max_wait)) {
      const auto wait = verdict.wait.value_or(backoff);
      backoff *= 2;
      // An injected sleep lets tests skip the real wait.
      if (options.sleep)
        options.sleep(wait);
      else
        std::this_thread::sleep_for(wait);
      continue;
    }
    // This is reached by Failed verdicts and by rate limits that can no longer be retried,
    // carrying the verdict's status.
    throw TrackerError(scrub(verdict.message, all_secrets), verdict.status);
  }
}

}  // namespace rest_detail
}  // namespace corvantis::trackers
