// The two outbound switches every layer reads: CORVANTIS_OFFLINE stops every call to the maker's
// services and all telemetry; CORVANTIS_TELEMETRY turns telemetry off. Read from the environment on
// every call, so a settings change takes effect at once. Thread-safe.
#pragma once

namespace corvantis::core {

// On when CORVANTIS_OFFLINE, trimmed and lower-cased, is "1", "on", "yes", "true" or "enabled".
bool is_offline();

// Off when CORVANTIS_TELEMETRY, trimmed and lower-cased, is "0", "no", "off", "false" or "disabled",
// and whenever is_offline(); on otherwise.
bool is_telemetry_enabled();

}  // namespace corvantis::core
