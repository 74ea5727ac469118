#include "corvantis/account/session.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "corvantis/core/log.h"
#include "corvantis/core/text.h"

namespace corvantis::account {
namespace {

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool refresh_token_refused(const LicenseClientError& e) {
  return e.status_code() == 400 || e.status_code() == 401;
}

}  // namespace

core::Json SignedInUser::to_json() const {
  return core::Json{{"user_id", user_id},
                    {"email", email},
                    {"display_name", display_name},
                    {"avatar_url", avatar_url ? core::Json(*avatar_url) : core::Json(nullptr)},
                    {"roles", roles}};
}

core::Json decode_access_token_claims(std::string_view token) {
  const auto parts = core::split(token, '.');
  if (token.empty() || parts.size() < 2) return core::Json::object();
  auto payload = core::base64url_decode(parts[1]);
  if (!payload) return core::Json::object();
  core::Json claims = core::parse_json_or_discarded(*payload);
  return claims.is_object() ? claims : core::Json::object();
}

std::vector<std::string> roles_from_access_token(std::string_view token) {
  const core::Json claims = decode_access_token_claims(token);
  auto it = claims.find("roles");
  if (it == claims.end() || !it->is_array() || it->empty()) return {"developer"};
  std::vector<std::string> roles;
  for (const auto& role : *it) roles.push_back(role.is_string() ? role.get<std::string>() : core::dump_json(role));
  return roles;
}

// Two locks, always taken in this order when both are needed:
// - `storage_mutex` orders every change of the stored refresh token together with the generation, so
//   a refresh that checked the generation cannot store its token after a sign-out cleared the storage;
// - `mutex` guards the memory below and is held only for reads and changes of it, never across the
//   storage or the network, so status() answers at once whatever else is going on.
struct SessionManager::State {
  ClientSource client;
  std::shared_ptr<RefreshTokenStore> store;

  std::mutex storage_mutex;
  mutable std::mutex mutex;
  std::condition_variable refresh_finished;
  std::string access_token;
  long long access_token_expires_at = 0;
  std::optional<SignedInUser> user;
  std::uint64_t generation = 0;
  bool refreshing = false;
  std::uint64_t refreshes_applied = 0;

  // REQUIRES: `mutex` held.
  bool access_token_fresh(long long leeway_seconds) const {
    return !access_token.empty() && access_token_expires_at - unix_now() > leeway_seconds;
  }

  // REQUIRES: `storage_mutex` held.
  void save_refresh_token(const std::string& token) {
    try {
      if (token.empty())
        store->clear();
      else
        store->save(token);
    } catch (const std::exception& e) {
      // The session still holds for this run; only a restart would lose it.
      core::log_line(std::string("[auth] could not store the refresh token: ") + e.what());
    }
  }

  // REQUIRES: `storage_mutex` held, `mutex` not held.
  SignedInUser apply_tokens(const TokenPair& pair) {
    save_refresh_token(pair.refresh_token);
    SignedInUser signed_in{pair.user_id, pair.email, pair.display_name, std::nullopt,
                           roles_from_access_token(pair.access_token)};
    std::lock_guard lock(mutex);
    access_token = pair.access_token;
    access_token_expires_at = unix_now() + std::max(0LL, pair.access_token_expires_in);
    user = signed_in;
    return signed_in;
  }

  // REQUIRES: `storage_mutex` held, `mutex` not held.
  void sign_out() {
    {
      std::lock_guard lock(mutex);
      access_token.clear();
      access_token_expires_at = 0;
      user.reset();
      ++generation;
    }
    try {
      store->clear();
    } catch (const std::exception& e) {
      core::log_line(std::string("[auth] could not delete the refresh token: ") + e.what());
    }
  }

  // One refresh through the account service, the only one in flight. `leeway_seconds` nullopt:
  // whatever the access token's expiry. True when tokens were applied: by this call, or (when not
  // forced) by the refresh it waited for.
  bool refresh(std::optional<long long> leeway_seconds) {
    std::uint64_t started_generation = 0;
    {
      std::unique_lock lock(mutex);
      const std::uint64_t applied_before = refreshes_applied;
      bool waited = false;
      // A caller arriving while another refresh runs waits for it and checks again, instead of
      // sending a refresh token that the running refresh is about to rotate.
      while (true) {
        if (leeway_seconds && access_token_fresh(*leeway_seconds)) return waited && refreshes_applied != applied_before;
        if (!refreshing) break;
        refresh_finished.wait(lock);
        waited = true;
      }
      refreshing = true;
      started_generation = generation;
    }
    bool applied = false;
    try {
      applied = refresh_outside_lock(started_generation);
    } catch (...) {
      // Whatever went wrong, the callers waiting for this refresh must not wait forever.
      finish_refresh(false);
      throw;
    }
    finish_refresh(applied);
    return applied;
  }

  void finish_refresh(bool applied) {
    {
      std::lock_guard lock(mutex);
      refreshing = false;
      if (applied) ++refreshes_applied;
    }
    refresh_finished.notify_all();
  }

  // REQUIRES: this thread is the one refresh in flight (`refreshing`), no lock held.
  bool refresh_outside_lock(std::uint64_t started_generation) {
    std::optional<TokenPair> pair;
    try {
      std::optional<std::string> token = store->load();
      if (!token) return false;
      std::shared_ptr<LicenseClient> license_client = client();
      if (!license_client) return false;
      pair = license_client->refresh(*token);
    } catch (const LicenseClientError& e) {
      core::log_line("[auth] refresh failed (" + e.kind() + "): " + e.what());
      if (refresh_token_refused(e)) {
        std::lock_guard storage(storage_mutex);
        // A refusal of the token of a session that has since ended or changed is no news.
        if (current_generation() == started_generation) sign_out();
      }
      return false;
    } catch (const std::exception& e) {
      core::log_line(std::string("[auth] refresh failed: ") + e.what());
      return false;
    } catch (...) {
      core::log_line("[auth] refresh failed");
      return false;
    }
    std::lock_guard storage(storage_mutex);
    // Signed out, or signed in as someone else, while the call ran: these tokens belong to a
    // session that no longer exists.
    if (current_generation() != started_generation) return false;
    apply_tokens(*pair);
    return true;
  }

  std::uint64_t current_generation() const {
    std::lock_guard lock(mutex);
    return generation;
  }
};

SessionManager::SessionManager(ClientSource client, std::shared_ptr<RefreshTokenStore> store)
    : state_(std::make_shared<State>()) {
  state_->client = client ? std::move(client) : ClientSource([] { return build_default_client(); });
  state_->store = std::move(store);
}

AuthStatus SessionManager::status() const {
  std::lock_guard lock(state_->mutex);
  AuthStatus status;
  status.signed_in = state_->user.has_value();
  status.user = state_->user;
  if (!state_->access_token.empty()) status.access_token_expires_at = state_->access_token_expires_at;
  return status;
}

AuthSession SessionManager::session() const {
  AuthSession session;
  {
    std::lock_guard lock(state_->mutex);
    session.user = state_->user;
    session.access_token = state_->access_token;
    session.access_token_expires_at = state_->access_token.empty() ? 0 : state_->access_token_expires_at;
    if (state_->user) session.roles = state_->user->roles;
  }
  session.has_refresh_token = stored_refresh_token().has_value();
  return session;
}

SignedInUser SessionManager::consume_tokens(const TokenPair& pair) {
  std::lock_guard storage(state_->storage_mutex);
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
  }
  return state_->apply_tokens(pair);
}

bool SessionManager::refresh_if_needed(long long leeway_seconds) { return state_->refresh(leeway_seconds); }

bool SessionManager::force_refresh() { return state_->refresh(std::nullopt); }

void SessionManager::sign_out_locally() {
  std::lock_guard storage(state_->storage_mutex);
  state_->sign_out();
}

std::optional<std::string> SessionManager::stored_refresh_token() const {
  try {
    return state_->store->load();
  } catch (const std::exception& e) {
    core::log_line(std::string("[auth] could not read the refresh token: ") + e.what());
    return std::nullopt;
  }
}

std::uint64_t SessionManager::generation() const { return state_->current_generation(); }

namespace {

std::mutex session_manager_mutex;
std::shared_ptr<SessionManager> session_manager_instance;

}  // namespace

std::shared_ptr<SessionManager> get_session_manager() {
  std::lock_guard lock(session_manager_mutex);
  if (!session_manager_instance)
    session_manager_instance =
        std::make_shared<SessionManager>([] { return build_default_client(); }, default_refresh_token_store());
  return session_manager_instance;
}

void set_session_manager(std::shared_ptr<SessionManager> manager) {
  std::lock_guard lock(session_manager_mutex);
  session_manager_instance = std::move(manager);
}

}  // namespace corvantis::account
