// Product analytics: events go to the configured analytics project's batch capture endpoint from a
// background sender through a bounded queue that drops, never blocks, when the service is slow. A
// silent no-op when analytics is not set up or telemetry is off (core::is_telemetry_enabled()).
#pragma once

#include <optional>
#include <string>

#include "corvantis/core/json.h"

namespace corvantis::telemetry {

// Queues one event; `distinct_id` nullopt uses the installation's default. Never blocks, never throws.
void capture(const std::string& event, const core::Json& properties,
             const std::optional<std::string>& distinct_id = std::nullopt);

}  // namespace corvantis::telemetry
