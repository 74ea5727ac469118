// JSON values keep key order (many answers and files depend on it) and are rendered in the text
// styles the API and the files use.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvantis::core {

using Json = nlohmann::ordered_json;

enum class JsonStyle {
  Compact,   // "," and ":" with no spaces: HTTP bodies and SSE payloads
  Spaced,    // ", " and ": " on one line: tool results and log lines
  Indented,  // two-space indent, ", " never trails, ": " after keys: files people read
};

// Renders `value`. With `ascii_only`, every non-ASCII character is written as \uXXXX (surrogate pairs
// beyond the BMP). Invalid UTF-8 inside strings is replaced by U+FFFD instead of throwing.
std::string dump_json(const Json& value, JsonStyle style = JsonStyle::Compact, bool ascii_only = false);

// Parses text; returns a discarded value (is_discarded()) instead of throwing on malformed input,
// and for documents nested more than 512 levels deep (rendering recurses once per level).
Json parse_json_or_discarded(std::string_view text);

}  // namespace corvantis::core
