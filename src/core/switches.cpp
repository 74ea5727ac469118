/*
 * Reads on/off switches from environment variables, comparing each value after trimming and
 * lowercasing it.
 */
#include "corvantis/core/switches.h"

#include <string>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::core {
namespace {

bool switch_value_in(const char* name, std::initializer_list<const char*> words) {
  const std::string value = to_lower(trim(Env::get_or(name, "")));
  for (const char* word : words)
    if (value == word) return true;
  return false;
}

}  // namespace

bool is_offline() { return switch_value_in("CORVANTIS_OFFLINE", {"1", "on", "yes", "true", "enabled"}); }

bool is_telemetry_enabled() {
  // Telemetry is on unless offline mode is on or CORVANTIS_TELEMETRY holds an off word; an unset
  // or unrecognised value leaves it on.
  return !is_offline() && !switch_value_in("CORVANTIS_TELEMETRY", {"0", "no", "off", "false", "disabled"});
}

}  // namespace corvantis::core
