/*
 * Answers identity questions from the session store, reading its status afresh on every call, so a
 * sign-in or sign-out shows at once. Signed out, current_user is an anonymous user without roles;
 * check needs a known role the user holds; enforce throws 401 when signed out, 403 otherwise.
 */
#include "corvantis/account/identity.h"
#include "corvantis/account/session.h"

namespace corvantis::account {

RemoteIdentity::RemoteIdentity(SessionSource session) : session_(std::move(session)) {
  // A null source falls back to the process-wide manager.
  if (!session_) session_ = get_session_manager;
}

std::optional<User> RemoteIdentity::signed_in_user() const {
  const AuthStatus status = session_()->status();
  if (!status.user) return std::nullopt;
  const SignedInUser& user = *status.user;
  return User(user.user_id, user.display_name, user.email, user.roles);
}

User RemoteIdentity::current_user() const {
  if (auto user = signed_in_user()) return *user;
  return User("anonymous", "Signed out", "", {});
}

bool RemoteIdentity::check(std::string_view role) const {
  if (!is_known_role(role)) return false;
  auto user = signed_in_user();
  return user && user->has_role(role);
}

void RemoteIdentity::enforce(std::string_view role) const {
  auto user = signed_in_user();
  if (!user) throw IdentityError("not signed in", 401);
  if (!is_known_role(role) || !user->has_role(role))
    throw IdentityError("role '" + std::string(role) + "' not granted to " + user->email(), 403);
}

}  // namespace corvantis::account
