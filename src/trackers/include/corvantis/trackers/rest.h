// JSON over HTTPS to the two service families the trackers (and the source-hosting adapters) talk to:
// Azure DevOps REST, and GitHub REST and GraphQL. Each client fixes the service's address (a setting
// whose default is the real host), its credentials header, a time limit per request, what counts as
// success, how error statuses map to TrackerError, and the retry of rate-limited answers: at most two
// retries, each after the wait the service asked for (up to a minute; a longer wait is not attempted),
// then TrackerError 429. Error texts never hold the token.
//
// Nothing else is retried: a request whose answer was lost (time limit, dropped connection) throws
// RestTransportError, and a caller that created something must look it up before sending it again.
//
// Thread-safety: a client holds only its configuration; one instance may be used from several
// threads when its Transport and Sleeper allow it (the defaults do).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/net/transport.h"
#include "corvantis/trackers/tracker_error.h"

namespace corvantis::trackers {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct RestOptions {
  net::Transport* transport = nullptr;             // nullptr: the shared libcurl transport
  Sleeper sleep;                                   // empty: the calling thread sleeps
  std::chrono::milliseconds timeout{30000};        // per request
  int max_rate_limit_retries = 2;
  std::chrono::milliseconds max_wait{60000};       // a longer requested wait is reported as 429 at once
  std::chrono::milliseconds backoff{1000};         // first wait when the service names none; doubled
};

struct RestCall {
  std::string method = "GET";
  std::string path;   // after the host, percent-encoded, starting with "/" (GraphQL: ignored)
  std::vector<std::pair<std::string, std::string>> query;  // form-encoded after any fixed parameters
  std::optional<core::Json> body;
  std::string content_type = "application/json";           // sent only with a body
  std::string shown;  // what error texts call the request; empty: the full address
};

// The request was sent but no answer came (or it could not be sent): TrackerError 502.
class RestTransportError : public TrackerError {
 public:
  RestTransportError(const std::string& message, net::TransportError::Kind kind)
      : TrackerError(message, 502), kind_(kind) {}
  net::TransportError::Kind kind() const { return kind_; }
  // True when the service may have acted on the request although no answer arrived.
  bool may_have_arrived() const { return kind_ == net::TransportError::Kind::Timeout || kind_ == net::TransportError::Kind::Other; }

 private:
  net::TransportError::Kind kind_;
};

// Percent-encoding of a path whose slashes stay separators: "My Team/x" -> "My%20Team/x".
std::string encode_path(std::string_view text);
// "a=1&b=x%20y"
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// True for a non-empty run of ASCII decimal digits: ids read from files that travel with a repository
// are checked with it before they become part of a request path.
bool is_decimal_id(std::string_view text);

// Azure DevOps: basic credentials with an empty user name and the personal access token. Success is
// 200-202 or 204; a 203 (the sign-in page) or a redirect means the credentials were refused (401); a
// 2xx answer that is not JSON is 502. Other statuses pass through. 429, and 503, are retried; a 503
// still failing is 429 when the service asked for a wait, else 503.
class AzureDevOpsRest {
 public:
  // `label` starts every error text ("azure-devops", "azure-repos").
  AzureDevOpsRest(std::string label, std::string pat, RestOptions options = {});

  // CORVANTIS_AZURE_DEVOPS_BASE_URL, else "https://dev.azure.com", without a trailing slash.
  static std::string base_url();
  const std::string& base() const { return base_; }

  // Sends `call` to base() + path + "?api-version=7.0" (then its query). Returns null for 204 or an
  // empty body, else the parsed answer. Throws TrackerError: "{label} {METHOD} {shown} -> {status}"
  // and ": " with up to 500 characters of the answer; RestTransportError "{label} {METHOD} {shown}:
  // {reason}".
  core::Json send(const RestCall& call) const;

 private:
  std::string label_;
  std::string pat_;
  std::string base_;
  RestOptions options_;
};

// GitHub: bearer token. Every 2xx is success (a 2xx that is not JSON is 502). A rate limit (429; a
// 403 with x-ratelimit-remaining 0, a retry-after, or a rate-limit message; a GraphQL RATE_LIMITED
// error) is retried and then reported as 429, never as refused credentials.
class GitHubRest {
 public:
  enum class StatusMapping {
    Tracker,      // 401 and 403 -> 401, 429 -> 429, 500 and above -> 502, others unchanged
    PassThrough,  // the service's status unchanged (rate limits still 429)
  };
  struct Settings {
    std::string label = "github";                                  // starts REST error texts
    std::string graphql_label = "github-projects";                 // starts GraphQL error texts
    std::vector<std::pair<std::string, std::string>> headers;      // Accept, User-Agent, ...
    StatusMapping mapping = StatusMapping::Tracker;
    std::string base;                                              // empty: base_url()
  };

  GitHubRest(std::string token, Settings settings, RestOptions options = {});

  // CORVANTIS_GITHUB_API_URL, else "https://api.github.com", without a trailing slash. Settings::base,
  // when given, replaces it.
  static std::string base_url();
  const std::string& base() const { return base_; }

  // REST: sends `call` to base() + path (then its query). Answers and errors as AzureDevOpsRest::send.
  core::Json send(const RestCall& call) const;

  // GraphQL: POSTs {query, variables} to base() + "/graphql" and returns `data` (an empty object when
  // absent or null). Throws TrackerError: 502 "{graphql_label}: GraphQL response was not a JSON
  // object" or "... missing data"; 400 "{graphql_label} GraphQL error: {first message}"; 429 for
  // RATE_LIMITED once the retries are spent.
  core::Json graphql(const std::string& query, const core::Json& variables) const;

 private:
  std::string token_;
  Settings settings_;
  std::string base_;
  RestOptions options_;
};

}  // namespace corvantis::trackers
