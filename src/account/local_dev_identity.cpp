#include "corvantis/account/identity.h"
#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::account {

namespace {

// Local placeholder domain of the synthetic address; never routable.
constexpr std::string_view kLocalDomain = "@localhost.corvantis";

std::string default_email() {
  // A value that is blank after trimming falls through to the OS user name.
  if (auto configured = core::Env::get("CORVANTIS_DEV_EMAIL")) {
    std::string trimmed(core::trim(*configured));
    if (!trimmed.empty()) return trimmed;
  }
  auto os_user = core::Env::get("USER");
  if (!os_user) os_user = core::Env::get("USERNAME");
  if (os_user) return *os_user + std::string(kLocalDomain);
  return "local-dev" + std::string(kLocalDomain);
}

}  // namespace

// Only nullopt takes the default; a given email is used as is, even empty.
LocalDevIdentity::LocalDevIdentity(std::optional<std::string> email)
    : user_("local-dev", "Local Developer", email ? *email : default_email(), known_roles()) {}

bool LocalDevIdentity::check(std::string_view role) const { return is_known_role(role); }

void LocalDevIdentity::enforce(std::string_view role) const {
  if (!check(role)) throw IdentityError("role '" + std::string(role) + "' not granted to " + user_.email(), 403);
}

}  // namespace corvantis::account
