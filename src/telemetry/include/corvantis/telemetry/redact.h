// The one place secrets are kept out of what telemetry writes or sends. Scopes of usage entries and
// diagnostics content: values under secret-looking keys become "<redacted>", long strings are cut, and
// values of any kind come out as plain JSON. Free text (environment values, exception messages, send
// failures): credentials inside it become "<redacted>". Never throws on odd values; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::telemetry {

inline constexpr std::string_view kRedacted = "<redacted>";
inline constexpr std::size_t kMaxScopeStringChars = 1024;  // code points
inline constexpr std::string_view kTruncatedMarker = "\u2026[truncated]";

// True when `key` names a secret (token, password, api_key, session, ...), unless its lower-cased form
// is on the allowlist (kind, key_id, keyword, kind_id, key_path, keywords, key_count).
bool is_secret_key(std::string_view key);

// The first kMaxScopeStringChars characters followed by the marker when `text` is longer; never cuts
// a character in half.
std::string truncate_scope_text(std::string_view text);

// A new object: secret-looking keys keep their key with the value "<redacted>", other values are
// walked (objects and lists recursively, strings truncated, numbers, booleans and null unchanged).
// A null or empty scope gives {}; a scope that is not an object is walked as a value under "value".
core::Json redact_scope(const core::Json& scope);

// The walk applied to one value.
core::Json redact_value(const core::Json& value);

// Whether an environment variable's name says its whole value is a credential (tokens, keys, DSNs,
// passwords, PAT, ...); PATH, PWD and OLDPWD are not.
bool is_secret_variable(std::string_view name);

// The trimmed values of this process's secret-looking environment variables.
std::vector<std::string> environment_secrets();

// `text` with every credential inside it replaced by "<redacted>": any of `known_secrets` of at least
// kMinKnownSecretChars characters, the user information of a URL, a token, key or signature in a query
// string or key=value pair, a Bearer or Basic credential. The rest is kept.
inline constexpr std::size_t kMinKnownSecretChars = 6;
std::string scrub_credentials(std::string_view text, const std::vector<std::string>& known_secrets = {});

}  // namespace corvantis::telemetry
