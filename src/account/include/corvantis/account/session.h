// The signed-in user's session: the single source of the signed-in user for the rest of the backend.
// The long-lived refresh token is persisted (the OS keyring, else an owner-only auth.json in the config
// directory; never both); the short-lived access token lives in memory and is renewed from the
// refresh token when it is missing or about to expire.
//
// Thread-safe: state changes hold one lock; the network call of a refresh runs outside it; concurrent
// callers share one refresh; a session generation, advanced by every sign-in and sign-out, decides
// whether a finished refresh may still apply its tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/account/account_client.h"
#include "corvantis/core/json.h"

namespace corvantis::account {

struct SignedInUser {
  std::string user_id;
  std::string email;
  std::string display_name;
  std::optional<std::string> avatar_url;  // always nullopt when built from tokens
  std::vector<std::string> roles;
  // {"user_id", "email", "display_name", "avatar_url", "roles"}
  core::Json to_json() const;
};

struct AuthStatus {
  bool signed_in = false;
  std::optional<SignedInUser> user;
  std::optional<long long> access_token_expires_at;  // Unix seconds; nullopt without an access token
};

struct AuthSession {
  std::optional<SignedInUser> user;
  std::string access_token;              // empty: none
  long long access_token_expires_at = 0; // 0: none
  bool has_refresh_token = false;
  std::vector<std::string> roles;        // empty when signed out
};

// Where the refresh token is kept.
class RefreshTokenStore {
 public:
  virtual ~RefreshTokenStore() = default;
  virtual std::optional<std::string> load() = 0;
  // Stores `token`, removing any copy kept elsewhere.
  virtual void save(const std::string& token) = 0;
  // Removes every stored copy; failures are ignored.
  virtual void clear() = 0;
};

// The OS keyring when a Secret Service answers, else <config dir>/auth.json (0600).
std::shared_ptr<RefreshTokenStore> default_refresh_token_store();

// The payload of a JWT, decoded without checking the signature; {} for anything that is not one.
core::Json decode_access_token_claims(std::string_view token);
// The token's non-empty `roles` list as strings, else {"developer"}.
std::vector<std::string> roles_from_access_token(std::string_view token);

class SessionManager {
 public:
  // `client` builds the account-service client for each refresh (default: build_default_client).
  using ClientSource = std::function<std::shared_ptr<LicenseClient>()>;
  SessionManager(ClientSource client, std::shared_ptr<RefreshTokenStore> store);

  AuthStatus status() const;
  AuthSession session() const;
  // Stores the refresh token, sets the access token, its expiry and the user; advances the generation.
  SignedInUser consume_tokens(const TokenPair& pair);
  // Refreshes when there is no access token or it expires within `leeway_seconds`; true when a
  // refresh happened. A refused refresh (400, 401) signs out locally; other failures change nothing.
  bool refresh_if_needed(long long leeway_seconds = 30);
  // Refreshes regardless of expiry; false without a refresh token or on any failure.
  bool force_refresh();
  // Deletes every stored refresh token and clears the memory; no network call. Advances the generation.
  void sign_out_locally();
  // The stored refresh token, for the account service's revocation on sign-out.
  std::optional<std::string> stored_refresh_token() const;
  std::uint64_t generation() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide manager, created on first use with build_default_client and
// default_refresh_token_store. set_session_manager replaces it (null: the next call builds it again).
std::shared_ptr<SessionManager> get_session_manager();
void set_session_manager(std::shared_ptr<SessionManager> manager);

}  // namespace corvantis::account
