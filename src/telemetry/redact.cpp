/*
 * Decides which keys and environment variables name secrets, and rewrites JSON scopes and free
 * text so their values are hidden. redact_scope and redact_value walk a scope recursively: a value
 * under a secret key becomes kRedacted whole, strings are cut to kMaxScopeStringChars code points,
 * and other scalars pass through. is_secret_key checks an exact-name allowlist before
 * case-insensitive patterns; is_secret_variable adds word-by-word checks for environment names,
 * and environment_secrets feeds their trimmed values to scrub_credentials. That function replaces
 * known secret values first, then URL user info, credential-like parameters and bearer/basic
 * tokens.
 */
#include "corvantis/telemetry/redact.h"

#include <algorithm>
#include <array>

#include "corvantis/core/env.h"
#include "corvantis/core/regex.h"
#include "corvantis/core/text.h"

namespace corvantis::telemetry {

namespace {

// Compiled once for the life of the process; core::Regex may be shared between threads.
const std::array<core::Regex, 6>& redact_secret_key_patterns() {
  // Each pattern needs its word at the start or after an underscore, and at the end, before an
  // underscore, or followed by a plural "s": "github_token" and "tokens" match, "tokenizer" does
  // not, and a hyphen is never a boundary.
  static const std::array<core::Regex, 6> patterns = {
      core::Regex("(?:^|_)(token|secret|password|passphrase|api[_-]?key)(?:_|$|s?$)", core::Regex::IgnoreCase),
      core::Regex("(?:^|_)(authorization|cookie|session|jwt)(?:_|$|s?$)", core::Regex::IgnoreCase),
      core::Regex("(?:^|_)(client[_-]?secret|access[_-]?key|private[_-]?key)(?:_|$|s?$)", core::Regex::IgnoreCase),
      core::Regex("(?:^|_)(bearer|basic|x[_-]?auth)(?:_|$|s?$)", core::Regex::IgnoreCase),
      core::Regex("(?:^|_)(refresh[_-]?token)(?:_|$|s?$)", core::Regex::IgnoreCase),
      core::Regex("(?:^|_)(pat|personal[_-]?access[_-]?token)(?:_|$|s?$)", core::Regex::IgnoreCase),
  };
  return patterns;
}

bool redact_allowlisted(std::string_view key) {
  // Whole-name matches only, after lower-casing, so "Key_Id" is kept while "key_ids" still goes on
  // to the patterns.
  static constexpr std::array<std::string_view, 7> allowlist = {"kind",     "key_id",   "keyword",  "kind_id",
                                                                "key_path", "keywords", "key_count"};
  const std::string lowered = core::to_lower(key);
  for (auto allowed : allowlist) {
    if (lowered == allowed) return true;
  }
  return false;
}

core::Json redact_object(const core::Json& object) {
  core::Json out = core::Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    // A secret key replaces its value whole, even an object or array; any other value recurses
    // through redact_value.
    out[it.key()] = is_secret_key(it.key()) ? core::Json(std::string(kRedacted)) : redact_value(it.value());
  }
  return out;
}

// Rebuilds `text` with every match of `pattern` replaced by what `rewrite` makes of it.
template <typename Rewrite>
std::string redact_rewrite(const core::Regex& pattern, const std::string& text, Rewrite rewrite) {
  std::string out;
  std::size_t done = 0;
  for (const core::RegexMatch& match : pattern.find_all(text)) {
    // Zero-width matches are skipped; their text is copied along with the next stretch, so nothing
    // is lost or duplicated.
    if (match.end == match.begin) continue;
    out.append(text, done, match.begin - done);
    out += rewrite(match);
    done = match.end;
  }
  // Copies the tail after the last match; with no matches the text comes back unchanged.
  out.append(text, done, std::string::npos);
  return out;
}

std::string redact_group(const core::RegexMatch& match, std::size_t index) {
  // A missing or unmatched group gives "", so the rewrites can concatenate without checks.
  return index < match.groups.size() && match.groups[index] ? *match.groups[index] : std::string();
}

bool redact_credential_param(std::string_view name) {
  if (is_secret_key(name)) return true;
  const std::string lower = core::to_lower(name);
  // Deliberately looser than is_secret_key: "keyword" is allowlisted there, but here it contains
  // "key", so "?keyword=x" has its value hidden.
  for (std::string_view word : {"token", "key", "secret", "pass", "pwd", "sig", "auth", "credential", "session", "code"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

bool is_secret_key(std::string_view key) {
  if (redact_allowlisted(key)) return false;
  for (const auto& pattern : redact_secret_key_patterns()) {
    try {
      if (pattern.contains(key)) return true;
    } catch (const std::exception&) {
      return true;  // a key the matcher gives up on is treated as a secret: never leak on doubt
    }
  }
  return false;
}

std::string truncate_scope_text(std::string_view text) {
  // Byte length bounds the code-point count from above: most strings are short and ASCII.
  if (text.size() <= kMaxScopeStringChars || core::utf8_length(text) <= kMaxScopeStringChars) return std::string(text);
  return core::utf8_prefix(text, kMaxScopeStringChars) + std::string(kTruncatedMarker);
}

core::Json redact_value(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::object:
      return redact_object(value);
    case core::Json::value_t::array: {
      core::Json out = core::Json::array();
      for (const auto& item : value) out.push_back(redact_value(item));
      return out;
    }
    case core::Json::value_t::string:
      return truncate_scope_text(value.get_ref<const std::string&>());
    case core::Json::value_t::null:
    case core::Json::value_t::boolean:
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned:
    case core::Json::value_t::number_float:
      return value;
    default:
      // Binary and discarded values: their text, cut like any string.
      return truncate_scope_text(core::dump_json(value));
  }
}

core::Json redact_scope(const core::Json& scope) {
  // Null, an empty object or an empty array all become {}.
  if (scope.is_null() || scope.empty()) return core::Json::object();
  // A scope that is not an object is wrapped: "abc" becomes {"value": "abc"}, after truncation.
  if (!scope.is_object()) return core::Json{{"value", redact_value(scope)}};
  return redact_object(scope);
}

bool is_secret_variable(std::string_view name) {
  if (is_secret_key(name)) return true;
  const std::string upper = core::to_upper(name);
  // Checked before the word loop, which would otherwise take the PWD word as a secret.
  if (upper == "PWD" || upper == "OLDPWD") return false;
  // Word by word, so PATH is not taken for a personal access token (PAT).
  std::size_t start = 0;
  // "GITHUB_PAT" splits into GITHUB and PAT and matches, whereas "PATH" is one word that is not
  // PAT, does not end in KEY and holds no listed part. Using <= lets a trailing separator yield
  // one empty word before start passes the end.
  while (start <= upper.size()) {
    std::size_t end = upper.find_first_of("_-.", start);
    if (end == std::string::npos) end = upper.size();
    const std::string_view word(upper.data() + start, end - start);
    for (std::string_view exact : {"PAT", "PWD", "DSN", "AUTH", "PASS"})
      if (word == exact) return true;
    if (word.ends_with("KEY")) return true;
    for (std::string_view part : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "COOKIE"})
      if (word.find(part) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> environment_secrets() {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : core::Env::snapshot())
    if (is_secret_variable(name)) secrets.emplace_back(core::trim(value));
  return secrets;
}

std::string scrub_credentials(std::string_view text, const std::vector<std::string>& known_secrets) {
  static const core::Regex url_userinfo(R"(([a-z][a-z0-9+.\-]*://)([^/?#\s]+)(@))", core::Regex::IgnoreCase);
  // Group 1 is the separator plus the name and "=", group 2 the name, group 3 the value up to the
  // next separator.
  static const core::Regex parameter(R"(((?:^|[?&;#\s,])([^=?&;#\s,]+)=)([^&;#\s,]*))");
  static const core::Regex auth_scheme(R"((\b(?:bearer|basic)\s+)([A-Za-z0-9._~+/=\-]{8,}))", core::Regex::IgnoreCase);
  // Shorter values are not searched for: "1" or "dev" would mangle the text.
  std::vector<std::string> secrets;
  for (const std::string& secret : known_secrets)
    if (secret.size() >= kMinKnownSecretChars) secrets.push_back(secret);
  // Longest first, so a secret that contains another is replaced whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out(text);
  try {
    // Literal secrets go first, so a value that is also a parameter or a token is already hidden
    // before the patterns run.
    for (const std::string& secret : secrets) out = core::replace_all(out, secret, kRedacted);
    const std::string redacted(kRedacted);
    out = redact_rewrite(url_userinfo, out, [&](const core::RegexMatch& m) { return redact_group(m, 1) + redacted + "@"; });
    out = redact_rewrite(parameter, out, [&](const core::RegexMatch& m) {
      const std::string value = redact_group(m, 3);
      // Empty values stay empty; otherwise the name decides, so "?code=123" becomes "?code=" +
      // kRedacted.
      const bool hide = !value.empty() && redact_credential_param(redact_group(m, 2));
      return redact_group(m, 1) + (hide ? redacted : value);
    });
    // Only tokens of at least eight such characters are hidden; the scheme word and its whitespace
    // are kept.
    out = redact_rewrite(auth_scheme, out, [&](const core::RegexMatch& m) { return redact_group(m, 1) + redacted; });
  } catch (const std::exception&) {
    return std::string(kRedacted);  // text the scrubber cannot read is not shown
  }
  return out;
}

}  // namespace corvantis::telemetry
