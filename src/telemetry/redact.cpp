#include "corvantis/telemetry/redact.h"

#include <array>

#include "corvantis/core/regex.h"
#include "corvantis/core/text.h"

namespace corvantis::telemetry {

namespace {

// Compiled once for the life of the process; core::Regex may be shared between threads.
const std::array<core::Regex, 6>& redact_secret_key_patterns() {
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
    out[it.key()] = is_secret_key(it.key()) ? core::Json(std::string(kRedacted)) : redact_value(it.value());
  }
  return out;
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
  if (scope.is_null() || scope.empty()) return core::Json::object();
  if (!scope.is_object()) return core::Json{{"value", redact_value(scope)}};
  return redact_object(scope);
}

}  // namespace corvantis::telemetry
