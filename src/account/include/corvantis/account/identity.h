// Who is acting, and whether that user holds a role. One identity provider is active per process,
// chosen from CORVANTIS_IDENTITY_PROVIDER on first use: the local developer provider grants every
// known role; the remote provider (backed by the signed-in account session) grants the roles of the
// user's access token.
//
// Thread-safety: User is an immutable value. Providers are safe for concurrent use. The module
// functions may be called from any thread; the active provider is created once under a lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::account {

// "admin", "architect", "business", "developer" (alphabetical). Any other role is never granted.
const std::vector<std::string>& known_roles();
bool is_known_role(std::string_view role);

class User {
 public:
  User(std::string user_id, std::string display_name, std::string email, std::vector<std::string> roles,
       std::optional<std::string> tenant_id = std::nullopt);

  const std::string& user_id() const { return user_id_; }
  const std::string& display_name() const { return display_name_; }
  const std::string& email() const { return email_; }
  const std::vector<std::string>& roles() const { return roles_; }
  const std::optional<std::string>& tenant_id() const { return tenant_id_; }

  bool has_role(std::string_view role) const;
  // {"user_id", "email", "display_name", "roles", "tenant_id"}: the form written into audit and log entries.
  core::Json to_audit_dict() const;

 private:
  std::string user_id_;
  std::string display_name_;
  std::string email_;
  std::vector<std::string> roles_;
  std::optional<std::string> tenant_id_;
};

// A refused identity check; `status_code` is the HTTP status to answer with (403 by default).
class IdentityError : public std::runtime_error {
 public:
  explicit IdentityError(const std::string& message, int status_code = 403)
      : std::runtime_error(message), status_code_(status_code) {}
  int status_code() const { return status_code_; }

 private:
  int status_code_;
};

class IdentityProvider {
 public:
  virtual ~IdentityProvider() = default;
  virtual std::string name() const = 0;
  // Never fails on a configured provider; a provider in trouble returns a degraded user.
  virtual User current_user() const = 0;
  // False for a role outside known_roles().
  virtual bool check(std::string_view role) const = 0;
  // Throws IdentityError when the current user may not act in `role`.
  virtual void enforce(std::string_view role) const = 0;
};

// A single developer on their own machine: one fixed user holding every known role.
class LocalDevIdentity : public IdentityProvider {
 public:
  // `email` replaces the address otherwise taken from CORVANTIS_DEV_EMAIL or the OS user name.
  explicit LocalDevIdentity(std::optional<std::string> email = std::nullopt);

  std::string name() const override { return "local-dev"; }
  User current_user() const override { return user_; }
  bool check(std::string_view role) const override;
  void enforce(std::string_view role) const override;

 private:
  User user_;
};

class SessionManager;

// The signed-in account user, read from the session store on every call: signed out is the user
// "anonymous" ("Signed out", no e-mail, no roles); signed in, the session user with the roles of the
// access token. Holds no state of its own.
class RemoteIdentity : public IdentityProvider {
 public:
  using SessionSource = std::function<std::shared_ptr<SessionManager>()>;
  // An empty `session` means get_session_manager().
  explicit RemoteIdentity(SessionSource session = {});

  std::string name() const override { return "remote"; }
  User current_user() const override;
  bool check(std::string_view role) const override;
  // Signed out: IdentityError "not signed in" (401); a role not held: "role '<role>' not granted to
  // <email>" (403).
  void enforce(std::string_view role) const override;

 private:
  std::optional<User> signed_in_user() const;

  SessionSource session_;
};

// The provider named by CORVANTIS_IDENTITY_PROVIDER (see identity.cpp for the choice and its warning).
std::shared_ptr<IdentityProvider> make_identity_from_env();

// The active provider, built from the environment on first use.
std::shared_ptr<IdentityProvider> get_identity();
// Replaces the active provider; nullptr makes the next get_identity() build it again.
void set_identity(std::shared_ptr<IdentityProvider> provider);

User current_user();
bool check(std::string_view role);
void enforce(std::string_view role);

}  // namespace corvantis::account
