// The clone-URL rule for GitHub's public web host, shared by the backend's clone pre-flight and the
// framework tool's own clone, so that both decide alike which addresses get the stored token.
//
// Only an address that a strict URL parse reads as http(s) with exactly the host "github.com" (no
// port) qualifies; SSH addresses, other hosts and anything that merely contains "github.com" pass
// through untouched. The token never goes into git's argument vector (every local user can read it
// there): clone_access() hands git the address without credentials and the credential as an
// environment-based configuration entry (an Authorization header for the host).
//
// Pure functions apart from reading GITHUB_TOKEN through core::Env when no token is given, and
// preflight_clone, which runs git. All are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::vcs {

// True when `url` (trimmed) is an http or https address on exactly github.com, with no port and a
// path after the host.
bool looks_like_github_https(std::string_view url);

struct InjectedUrl {
  std::string original;               // the given address, trimmed
  std::string rewritten;              // with "x-access-token:<token>@" as its authority's user part
  bool injected = false;
  std::optional<std::string> reason;  // why nothing was injected
};

// The address with the token written into it. `token` nullopt: GITHUB_TOKEN. Never used to run git
// (see clone_access); kept for callers that need the rewritten form itself.
InjectedUrl inject_clone_url(std::string_view url, std::optional<std::string> token = std::nullopt);

// How git is to reach an address: what goes into its argument vector and what into its environment.
struct CloneAccess {
  std::string url;                   // qualifying: https, host in lower case, no user information
  std::optional<std::string> authorization;  // "Basic ..." header value, when there is a credential
  bool token_used = false;           // the credential is the stored token (not the address's own)
  std::vector<std::string> secrets;  // texts that must never reach a client or a log
};

// Qualifying addresses get the token (`token` nullopt: GITHUB_TOKEN) or, without one, the address's
// own user information as the credential. Other addresses are returned trimmed and unchanged, with
// no credential.
CloneAccess clone_access(std::string_view url, std::optional<std::string> token = std::nullopt);

// `base` (NAME=value entries) with GIT_TERMINAL_PROMPT=0 and, when `access` has a credential, an
// extra header for https://github.com/ appended after any GIT_CONFIG_* entries already present.
std::vector<std::string> git_environment(const CloneAccess& access, std::vector<std::string> base);

// `text` with every user-information part of a URL ("scheme://user:pass@") and every one of
// `secrets` replaced by "***".
std::string scrub_secrets(std::string_view text, const std::vector<std::string>& secrets);

struct PreflightResult {
  bool ok = false;
  std::optional<std::string> code;    // "clone_preflight_timeout", "clone_auth_failed", "clone_preflight_failed"
  std::optional<std::string> hint;
  std::optional<std::string> stderr_text;  // what git reported, scrubbed
  bool skipped = false;

  core::Json to_json() const;  // {"ok", "code", "hint", "stderr", "skipped"}
};

struct GitRun {
  bool started = true;     // false: git could not be found or executed
  bool timed_out = false;
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs git with `argv` (starting with "git") and the complete environment `env` under `timeout`.
using GitRunner = std::function<GitRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       std::chrono::milliseconds timeout)>;

// Checks that a qualifying address answers `git ls-remote --heads` with at least one branch, within
// `timeout_seconds`. Never throws. Non-qualifying addresses and a missing git are skipped (ok).
// `runner` empty: git is run as a child without a shell, its output capped.
PreflightResult preflight_clone(std::string_view url, double timeout_seconds = 5.0, const GitRunner& runner = {});

}  // namespace corvantis::vcs
