/*
 * Builds the environment a terminal's shell is spawned with: the server's variables, overridden by
 * fixed terminal settings, plus GITHUB_TOKEN from an injectable lookup when it is absent.
 */
#include "corvantis/terminal/child_environment.h"

#include <chrono>

#include "corvantis/core/env.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"

namespace corvantis::terminal {

std::string github_token_lookup() {
  core::ProcessOptions options;
  options.argv = {"gh", "auth", "token"};
  options.timeout = std::chrono::seconds(3);
  core::ProcessResult result = core::run_process(options);
  // Not started, timed out and nonzero status all give the empty string, so a failure looks the
  // same as an empty token.
  if (!result.started || result.timed_out || result.exit_code != 0) return "";
  return std::string(core::trim(result.out));
}

ChildEnvironment build_child_environment(const std::function<std::string()>& token_lookup) {
  ChildEnvironment env;
  for (auto& [name, value] : core::Env::snapshot()) env.insert_or_assign(std::move(name), std::move(value));
  // These settings are assigned after the snapshot, so they override whatever the server had.
  env["TERM"] = "xterm-256color";
  env["COLUMNS"] = "120";
  env["LINES"] = "40";
  env["PAGER"] = "cat";
  env["GIT_PAGER"] = "cat";
  env["MANPAGER"] = "cat";
  env["GIT_TERMINAL_PROMPT"] = "0";
  if (!env.contains("GITHUB_TOKEN")) env["GITHUB_TOKEN"] = token_lookup ? token_lookup() : "";
  return env;
}

}  // namespace corvantis::terminal
