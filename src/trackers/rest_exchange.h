// The request loop both service clients share: send, let the service's rules classify the answer,
// wait and retry a rate-limited answer, and turn everything else into a TrackerError whose text holds
// no secret.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/net/transport.h"
#include "corvantis/trackers/rest.h"

namespace corvantis::trackers::rest_detail {

struct Verdict {
  enum class Kind { Done, RateLimited, Failed };
  Kind kind = Kind::Done;
  core::Json value;                                 // Done
  int status = 0;                                   // Failed; RateLimited once the retries are spent
  std::string message;                              // Failed and RateLimited
  std::optional<std::chrono::milliseconds> wait;    // RateLimited: the wait the service asked for

  static Verdict done(core::Json value) { return Verdict{Kind::Done, std::move(value)}; }
  static Verdict failed(int status, std::string message) { return Verdict{Kind::Failed, nullptr, status, std::move(message)}; }
  static Verdict rate_limited(int status, std::string message, std::optional<std::chrono::milliseconds> wait) {
    return Verdict{Kind::RateLimited, nullptr, status, std::move(message), wait};
  }
};

using Classifier = std::function<Verdict(const net::HttpResponse&)>;

// Names one request in error texts.
struct CallLabel {
  std::string label;   // "azure-devops", "github", ...
  std::string method;
  std::string shown;   // operation path or full address

  // "{label} {METHOD} {shown} -> {status}", then ": " and up to 500 characters of `body` when non-empty.
  std::string status_text(int status, const std::string& body) const;
};

// Runs `request` until `classify` says Done or Failed, retrying RateLimited verdicts as `options`
// allow. Every error text is scrubbed of `secrets`.
core::Json run_exchange(const net::HttpRequest& request, const CallLabel& call, const RestOptions& options,
                        const std::vector<std::string>& secrets, const Classifier& classify);

// The answer of a successful exchange: null for 204 or an empty body, else its JSON; a body that is
// not JSON is a Failed 502.
Verdict json_answer(const net::HttpResponse& response, const CallLabel& call);

// The service address from the setting `name` (trimmed, trailing slashes dropped), else `fallback`.
std::string setting_url(std::string_view name, std::string_view fallback);

// The request every client builds: method, address, time limit, body and content type, headers.
net::HttpRequest base_request(const RestCall& call, const std::string& url, const RestOptions& options);

}  // namespace corvantis::trackers::rest_detail
