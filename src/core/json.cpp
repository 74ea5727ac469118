/*
 * Renders JSON in three text styles and parses text without throwing. Compact and indented output
 * come straight from the library's dump, with invalid UTF-8 replaced. The spaced style is built by
 * a recursive walk that hands each key and scalar to that same dump, so escaping matches the other
 * styles. Parsing first measures bracket depth over the raw text and returns a discarded value
 * past 512 levels, before the library builds anything.
 */
#include "corvantis/core/json.h"

namespace corvantis::core {
namespace {

// Deeper documents are refused: rendering and destroying them recurses once per level.
constexpr std::size_t kMaxDepth = 512;

std::string dump_scalar(const Json& value, bool ascii_only) {
  return value.dump(-1, ' ', ascii_only, Json::error_handler_t::replace);
}

// Python's default separators ", " and ": " on one line; nlohmann has no such mode.
void dump_spaced(const Json& value, bool ascii_only, std::string& out) {
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out.append(", ");
      first = false;
      out.append(dump_scalar(Json(key), ascii_only));
      out.append(": ");
      dump_spaced(item, ascii_only, out);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.append(", ");
      first = false;
      dump_spaced(item, ascii_only, out);
    }
    out.push_back(']');
  } else {
    out.append(dump_scalar(value, ascii_only));
  }
}

// Counts nesting lexically, ignoring brackets inside strings. A backslash skips the next
// character, so an escaped quote does not end the string, and stray closers never take depth below
// zero. Example: "[[1]]" with limit 1 reaches depth 2 at the second '[' and returns true.
bool deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string dump_json(const Json& value, JsonStyle style, bool ascii_only) {
  switch (style) {
    case JsonStyle::Compact:
      return value.dump(-1, ' ', ascii_only, Json::error_handler_t::replace);
    case JsonStyle::Indented:
      return value.dump(2, ' ', ascii_only, Json::error_handler_t::replace);
    case JsonStyle::Spaced:
      break;
  }
  std::string out;
  dump_spaced(value, ascii_only, out);
  return out;
}

Json parse_json_or_discarded(std::string_view text) {
  if (deeper_than(text, kMaxDepth)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace corvantis::core
