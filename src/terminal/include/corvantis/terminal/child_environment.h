// The environment a terminal's shell starts with: the server's, made fit for an embedded terminal
// (a colour terminal type, its size, pagers that never take over, git that never prompts), plus a
// GitHub token from the GitHub CLI when the server has none. Safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "corvantis/terminal/pty_backend.h"

namespace corvantis::terminal {

// Runs `gh auth token` (no shell, 3-second limit); its trimmed output when it exits with status 0,
// otherwise (missing, failing, too slow) the empty string.
std::string github_token_lookup();

// The server's whole environment with the terminal settings applied. When the server's environment
// has no GITHUB_TOKEN at all, `token_lookup` runs once and its result (even empty) is set; a
// GITHUB_TOKEN that exists, even empty, is inherited and no lookup runs.
ChildEnvironment build_child_environment(const std::function<std::string()>& token_lookup = github_token_lookup);

}  // namespace corvantis::terminal
