/*
 * Holds the fixed list of known roles with a membership check, and a User value with identity
 * fields, roles and an optional tenant; to_audit_dict writes those fields as JSON, with a missing
 * tenant as null.
 */
#include <algorithm>

#include "corvantis/account/identity.h"

namespace corvantis::account {

// Built once on first call and returned by reference; lookups against it are exact, case-sensitive
// matches.
const std::vector<std::string>& known_roles() {
  static const std::vector<std::string> roles = {"admin", "architect", "business", "developer"};
  return roles;
}

bool is_known_role(std::string_view role) {
  const auto& roles = known_roles();
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

User::User(std::string user_id, std::string display_name, std::string email, std::vector<std::string> roles,
           std::optional<std::string> tenant_id)
    : user_id_(std::move(user_id)),
      display_name_(std::move(display_name)),
      email_(std::move(email)),
      roles_(std::move(roles)),
      tenant_id_(std::move(tenant_id)) {}

// Linear, case-sensitive search of this user's own roles; unlike is_known_role, it also accepts
// roles outside the known list.
bool User::has_role(std::string_view role) const {
  return std::find(roles_.begin(), roles_.end(), role) != roles_.end();
}

core::Json User::to_audit_dict() const {
  return core::Json{{"user_id", user_id_},
                    {"email", email_},
                    {"display_name", display_name_},
                    {"roles", roles_},
                    {"tenant_id", tenant_id_ ? core::Json(*tenant_id_) : core::Json(nullptr)}};
}

}  // namespace corvantis::account
