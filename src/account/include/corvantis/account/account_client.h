// The one typed client of the account service: sign-in code exchange, token refresh and sign-out,
// the signed-in user's preferences, team membership and invitations, approval records, and uploads.
// A thin layer of operations over an exchangeable transport that sends one JSON request and returns
// one answer; the client holds nothing besides its base address and transport, so callers build one
// whenever they need it (build_default_client()).
//
// Tokens never appear in an error text, a log line or an argument vector.
//
// Thread-safe: clients and transports hold no mutable state.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::account {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One answer: its status and its body as an object (an empty body is {}; JSON that is not an object
// becomes {"raw": value}; text that is not JSON becomes {"raw": text}).
struct HttpResponse {
  int status_code = 0;
  core::Json body = core::Json::object();
};

// Kinds: "offline", "network", "client_error", "server_error", "unauthorized", "forbidden",
// "bad_request", "not_found", "conflict" (default "error").
class LicenseClientError : public std::runtime_error {
 public:
  explicit LicenseClientError(const std::string& message, std::optional<int> status_code = std::nullopt,
                              std::string kind = "error")
      : std::runtime_error(message), status_code_(status_code), kind_(std::move(kind)) {}
  std::optional<int> status_code() const { return status_code_; }
  const std::string& kind() const { return kind_; }

 private:
  std::optional<int> status_code_;
  std::string kind_;
};

// The answer of exchange and refresh; a missing field is empty or 0.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  long long access_token_expires_in = 0;
  long long refresh_token_expires_in = 0;
  std::string user_id;
  std::string email;
  std::string display_name;
};

class AccountTransport {
 public:
  virtual ~AccountTransport() = default;
  // Sends one request. Every HTTP answer, error statuses included, comes back as an HttpResponse.
  // Throws LicenseClientError kind "offline" (nothing sent) when core::is_offline(), kind "network"
  // ("network error: <reason>") on a connection failure or time-out.
  virtual HttpResponse request(const std::string& method, const std::string& url, const std::optional<core::Json>& body,
                               const HeaderPairs& headers) = 0;
};

// The standard transport over the shared HTTP client: 10 second limit, no redirects followed.
std::shared_ptr<AccountTransport> default_account_transport();

// The account service's production address, used when CORVANTIS_LICENSE_BASE_URL is unset.
inline constexpr std::string_view kDefaultLicenseBaseUrl = "https://account.corvantis.app";

// CORVANTIS_LICENSE_BASE_URL, else the production address (setting), without a trailing "/".
std::string license_base_url();

class LicenseClient {
 public:
  LicenseClient(std::string base_url, std::shared_ptr<AccountTransport> transport);

  const std::string& base_url() const { return base_url_; }

  // <base>/v1/auth/start?provider=..&installation_id=..&desktop_redirect=..[&invite=..]
  std::string build_authorize_url(const std::string& provider, const std::string& installation_id,
                                  const std::string& desktop_redirect,
                                  const std::optional<std::string>& invite_token = std::nullopt) const;
  TokenPair exchange(const std::string& code, const std::string& installation_id) const;
  TokenPair refresh(const std::string& refresh_token) const;
  void signout(const std::string& refresh_token) const;

  // Bearer operations: `access_token` is the session's.
  core::Json claim_team(const std::string& access_token) const;
  core::Json me(const std::string& access_token) const;
  core::Json get_preferences(const std::string& access_token) const;
  core::Json put_preferences(const std::string& access_token, const core::Json& partial) const;
  core::Json upload_usage(const std::string& access_token, const core::Json& events) const;
  core::Json list_members(const std::string& access_token) const;
  core::Json set_member_roles(const std::string& access_token, const std::string& user_id,
                              const std::vector<std::string>& roles, std::optional<bool> self_approve_allowed) const;
  core::Json invite_member(const std::string& access_token, const std::string& email, const std::string& role) const;
  core::Json list_invites(const std::string& access_token) const;
  core::Json remove_member(const std::string& access_token, const std::string& user_id) const;
  core::Json revoke_invite(const std::string& access_token, const std::string& invite_token) const;
  core::Json join_team(const std::string& access_token, const std::string& invite_token) const;
  // Approval records: the answer whatever its status; only transport errors throw.
  HttpResponse create_approval(const std::string& access_token, const core::Json& body) const;
  HttpResponse list_pending_approvals(const std::string& access_token) const;
  HttpResponse get_approval(const std::string& access_token, const std::string& approval_id) const;
  HttpResponse approve_approval(const std::string& access_token, const std::string& approval_id, const core::Json& body) const;
  HttpResponse reject_approval(const std::string& access_token, const std::string& approval_id, const core::Json& body) const;
  HttpResponse dismiss_approval(const std::string& access_token, const std::string& approval_id) const;
  // Diagnostics bundle and feedback uploads: the answer whatever its status (a 2xx is success); only
  // transport errors throw.
  HttpResponse upload_diagnostics(const std::string& access_token, const core::Json& body) const;
  HttpResponse upload_feedback(const std::string& access_token, const core::Json& body) const;

 private:
  HttpResponse send(const std::string& method, const std::string& path, const std::optional<core::Json>& body,
                    const std::optional<std::string>& access_token) const;

  std::string base_url_;
  std::shared_ptr<AccountTransport> transport_;
};

// A client on license_base_url() with default_account_transport().
std::shared_ptr<LicenseClient> build_default_client();

}  // namespace corvantis::account
