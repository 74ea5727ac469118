/*
 * Expands a leading tilde to the server's home directory or, for a named user, to that user's
 * password-database home.
 */
#include "home_path.h"

#include <pwd.h>

#include "corvantis/core/paths.h"

namespace corvantis::terminal {

std::optional<std::string> expand_home(const std::string& path) {
  std::size_t slash = path.find('/');
  // For "~user/x", user is "user" and rest is "/x". For "~", both are empty.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  if (user.empty()) return core::home_dir().string() + rest;
  passwd entry{}, *found = nullptr;
  std::string buffer(16384, '\0');
  // Both a lookup error, including a buffer that is too small, and an unknown user give nullopt.
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_dir) + rest;
}

}  // namespace corvantis::terminal
