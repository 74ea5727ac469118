/*
 * Decides which addresses count as http(s) addresses on exactly github.com by a strict URL parse,
 * and turns a qualifying one into either a token-bearing URL or a credential-free URL plus a Basic
 * Authorization header. git_environment carries that header to git as the next
 * GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n pair. preflight_clone chains clone_access, git_environment
 * and a run of git ls-remote. It then sorts the outcome into skipped, ok, timeout, authentication
 * failure or general failure, scrubbing git's report first.
 */
#include "corvantis/vcs/clone_url.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>

#include "corvantis/core/env.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"

namespace corvantis::vcs {
namespace {

constexpr std::string_view kHost = "github.com";
constexpr std::string_view kHeaderKey = "http.https://github.com/.extraheader";
// 1 << 20 is 1,048,576 bytes, the cap on captured git output.
constexpr std::size_t kGitOutputCap = 1 << 20;

// The parts of a qualifying address that the rule needs; nullopt when it does not qualify.
struct GithubAddress {
  std::string resource;  // path, query and fragment exactly as written ("/acme/x.git")
  std::optional<std::string> user;
  std::optional<std::string> password;
};

std::optional<GithubAddress> parse_github(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = core::to_lower(std::string_view(u.scheme()));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!u.has_authority() || u.host_type() != boost::urls::host_type::name || u.has_port()) return std::nullopt;
  if (core::to_lower(std::string_view(u.encoded_host())) != kHost) return std::nullopt;
  GithubAddress address;
  address.resource = std::string(std::string_view(u.encoded_resource()));
  if (address.resource.size() < 2 || address.resource.front() != '/') return std::nullopt;
  if (u.has_userinfo()) {
    address.user = u.user();
    if (u.has_password()) address.password = u.password();
  }
  return address;
}

// Only a missing token falls back to GITHUB_TOKEN; an explicitly given blank string trims to ""
// and counts as no token.
std::string token_or_environment(std::optional<std::string> token) {
  if (!token) token = core::Env::get("GITHUB_TOKEN");
  return std::string(core::trim(token.value_or("")));
}

// Seconds as a decimal number that always shows a fraction: 5 -> "5.0", 0.25 -> "0.25".
std::string decimal_seconds(double seconds) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds);
  std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
  // '.', 'e', 'E' and 'n' mark a fraction, an exponent or "inf"/"nan", so 1e20 stays "1e+20" while
  // 5 becomes "5.0".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

bool has_auth_marker(const std::string& report) {
  // Matched as substrings of the lower-cased report, so "401" or "403" anywhere in it is enough.
  static constexpr std::string_view kMarkers[] = {"authentication failed", "could not read username",
                                                  "terminal prompts disabled", "403", "401",
                                                  "repository not found"};
  const std::string lower = core::to_lower(report);
  return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                     [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

GitRun run_git(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::chrono::milliseconds timeout) {
  core::ProcessOptions options;
  options.argv = argv;
  options.env = env;
  options.timeout = timeout;
  options.max_output = kGitOutputCap;
  core::ProcessResult result = core::run_process(options);
  return GitRun{result.started, result.timed_out, result.exit_code, std::move(result.out), std::move(result.err)};
}

}  // namespace

bool looks_like_github_https(std::string_view url) { return parse_github(core::trim(url)).has_value(); }

InjectedUrl inject_clone_url(std::string_view url, std::optional<std::string> token) {
  InjectedUrl out;
  out.original = std::string(core::trim(url));
  out.rewritten = out.original;
  if (out.original.empty()) {
    out.reason = "empty url";
    return out;
  }
  auto address = parse_github(out.original);
  if (!address) {
    out.reason = "not an https address on github.com";
    return out;
  }
  const std::string value = token_or_environment(std::move(token));
  if (value.empty()) {
    out.reason = "GITHUB_TOKEN not set";
    return out;
  }
  out.rewritten = "https://x-access-token:" + value + "@" + std::string(kHost) + address->resource;
  out.injected = true;
  return out;
}

CloneAccess clone_access(std::string_view url, std::optional<std::string> token) {
  CloneAccess access;
  access.url = std::string(core::trim(url));
  auto address = parse_github(access.url);
  if (!address) return access;
  // Rebuilt from the fixed host and the parsed resource, so user information and the input's
  // scheme and host case never reach git's arguments.
  access.url = "https://" + std::string(kHost) + address->resource;

  std::string credential;
  const std::string value = token_or_environment(std::move(token));
  if (!value.empty()) {
    credential = "x-access-token:" + value;
    access.token_used = true;
    access.secrets.push_back(value);
  } else if (address->user) {
    // The address carried its own credential: it moves from the argument vector to the header.
    credential = *address->user + ":" + address->password.value_or("");
    // With a password only the password is masked; a bare user name is recorded as the secret
    // itself.
    access.secrets.push_back(address->password ? *address->password : *address->user);
  }
  if (credential.empty()) return access;
  const std::string encoded = core::base64_encode(credential);
  access.authorization = "Basic " + encoded;
  // The encoded form is masked too, since it decodes back to the credential.
  access.secrets.push_back(encoded);
  return access;
}

// Existing GIT_TERMINAL_PROMPT and GIT_CONFIG_COUNT entries are removed so each appears once. The
// header takes the slot after the existing configuration entries: with GIT_CONFIG_COUNT=2 in base
// it goes into KEY_2/VALUE_2 and the count becomes 3.
std::vector<std::string> git_environment(const CloneAccess& access, std::vector<std::string> base) {
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT=";
  long long count = 0;
  std::erase_if(base, [&](const std::string& entry) {
    if (entry.rfind("GIT_TERMINAL_PROMPT=", 0) == 0) return true;
    if (entry.rfind(kCount, 0) != 0) return false;
    const std::string_view digits = std::string_view(entry).substr(kCount.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), count);
    return true;
  });
  base.push_back("GIT_TERMINAL_PROMPT=0");
  if (access.authorization) {
    const std::string index = std::to_string(std::max(count, 0LL));
    base.push_back("GIT_CONFIG_KEY_" + index + "=" + std::string(kHeaderKey));
    base.push_back("GIT_CONFIG_VALUE_" + index + "=Authorization: " + *access.authorization);
    count = std::max(count, 0LL) + 1;
  }
  // A count of 0 or below with no header to add is dropped, not written back.
  if (count > 0) base.push_back(std::string(kCount) + std::to_string(count));
  return base;
}

std::string scrub_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets)
    if (!secret.empty()) out = core::replace_all(out, secret, "***");
  // User information of any URL: everything between "://" and an "@" before the next "/".
  std::string result;
  result.reserve(out.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t scheme_end = out.find("://", pos);
    if (scheme_end == std::string::npos) break;
    const std::size_t start = scheme_end + 3;
    // Whitespace, quotes and angle brackets end the scan, so an '@' beyond the URL is not taken as
    // its user part.
    const std::size_t stop = out.find_first_of("/@ \t\r\n\"'<>", start);
    result.append(out, pos, start - pos);
    if (stop != std::string::npos && out[stop] == '@' && stop > start) {
      result += "***";
      pos = stop;
    } else {
      pos = start;
    }
  }
  result.append(out, pos, std::string::npos);
  return result;
}

core::Json PreflightResult::to_json() const {
  auto text = [](const std::optional<std::string>& value) { return value ? core::Json(*value) : core::Json(nullptr); };
  return core::Json{{"ok", ok}, {"code", text(code)}, {"hint", text(hint)}, {"stderr", text(stderr_text)},
                    {"skipped", skipped}};
}

PreflightResult preflight_clone(std::string_view url, double timeout_seconds, const GitRunner& runner) {
  PreflightResult result;
  const std::string address(core::trim(url));
  if (address.empty() || !looks_like_github_https(address)) {
    result.ok = result.skipped = true;
    return result;
  }
  const CloneAccess access = clone_access(address);
  // At least 1 ms: 5.0 gives 5000 ms, and 0 or a negative value gives 1 ms. The timeout message
  // reports the caller's value unclamped.
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::max(timeout_seconds, 0.001) * 1000.0));
  const std::vector<std::string> argv{"git", "ls-remote", "--heads", access.url};
  const std::vector<std::string> env = git_environment(access, core::Env::snapshot_entries());

  GitRun run;
  try {
    run = runner ? runner(argv, env, timeout) : run_git(argv, env, timeout);
  } catch (const std::exception& e) {
    // A throwing runner counts as a started run with exit code -1 and the exception's message as
    // its report, so it reaches the failure classification below.
    run = GitRun{true, false, -1, "", e.what()};
  }

  if (run.timed_out) {
    result.code = "clone_preflight_timeout";
    result.hint = "GitHub did not respond within the timeout. Try again or check your network.";
    result.stderr_text = "git ls-remote timed out after " + decimal_seconds(timeout_seconds) + "s";
    return result;
  }
  // git that could not be started skips the check rather than failing it.
  if (!run.started) {
    result.ok = result.skipped = true;
    return result;
  }
  // Exit code 0 with no listed heads still falls through to the failure cases.
  if (run.exit_code == 0 && !core::trim(run.out).empty()) {
    result.ok = true;
    return result;
  }
  std::string report(core::trim(run.err));
  if (report.empty()) report = std::string(core::trim(run.out));
  // Scrubbed before matching, so the markers are tested against the text the caller receives.
  report = scrub_secrets(report, access.secrets);
  if (has_auth_marker(report)) {
    result.code = "clone_auth_failed";
    if (!report.empty()) result.stderr_text = report;
    // token_used is false when the address's own credential or none was sent, so the hint asks for
    // a token rather than blaming a stored one.
    result.hint = access.token_used ? "GitHub rejected the stored token. Update it in Connections."
                                    : "Set GITHUB_TOKEN in Connections.";
    return result;
  }
  result.code = "clone_preflight_failed";
  // With no report the exit code stands in, e.g. "git ls-remote exited with code 128"; this case
  // sets no hint.
  result.stderr_text = report.empty() ? "git ls-remote exited with code " + std::to_string(run.exit_code) : report;
  return result;
}

}  // namespace corvantis::vcs
