// The secret scrubber for usage-log scopes and diagnostics content: values under secret-looking keys
// become "<redacted>", long strings are cut, and values of any kind come out as plain JSON. Never
// throws on odd values. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace corvantis::telemetry
