// Home-directory expansion of a path as a shell user types it.
#pragma once

#include <optional>
#include <string>

namespace corvantis::terminal {

// "~" and "~/x" with the home directory, "~user/x" with that user's; nullopt for an unknown user.
// REQUIRES: `path` begins with "~".
std::optional<std::string> expand_home(const std::string& path);

}  // namespace corvantis::terminal
