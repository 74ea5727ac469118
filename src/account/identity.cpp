/*
 * Keeps one identity provider per process, built from CORVANTIS_IDENTITY_PROVIDER on the first
 * get_identity() and replaceable with set_identity(). Both take the same mutex, so two threads
 * making the first call build only one provider. current_user, check and enforce each fetch the
 * active provider and pass the call to it.
 */
#include <mutex>

#include "corvantis/account/identity.h"
#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"

namespace corvantis::account {

namespace {

std::mutex& identity_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<IdentityProvider>& active_identity() {
  static std::shared_ptr<IdentityProvider> provider;
  return provider;
}

}  // namespace

std::shared_ptr<IdentityProvider> make_identity_from_env() {
  // The value is trimmed and lowercased first, so " Remote " selects the remote provider; an unset
  // variable gives local-dev.
  std::string key = core::to_lower(core::trim(core::Env::get_or("CORVANTIS_IDENTITY_PROVIDER", "")));
  if (key.empty() || key == "local-dev") return std::make_shared<LocalDevIdentity>();
  if (key == "remote") return std::make_shared<RemoteIdentity>();
  core::log_line("[identity] unknown provider '" + key +
                 "'; falling back to local-dev. Set CORVANTIS_IDENTITY_PROVIDER=local-dev or =remote to "
                 "silence this warning.");
  return std::make_shared<LocalDevIdentity>();
}

std::shared_ptr<IdentityProvider> get_identity() {
  std::lock_guard lock(identity_mutex());
  auto& provider = active_identity();
  // A provider that was never set, or was cleared with set_identity(nullptr), is rebuilt here
  // under the lock.
  if (!provider) provider = make_identity_from_env();
  return provider;
}

void set_identity(std::shared_ptr<IdentityProvider> provider) {
  std::lock_guard lock(identity_mutex());
  active_identity() = std::move(provider);
}

User current_user() { return get_identity()->current_user(); }
bool check(std::string_view role) { return get_identity()->check(role); }
void enforce(std::string_view role) { get_identity()->enforce(role); }

}  // namespace corvantis::account
