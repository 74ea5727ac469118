// Product analytics: events go to the configured analytics project's batch capture endpoint
// (POST {host}/batch/) from a background sender through a bounded queue that drops, never blocks,
// when the service is slow. A silent no-op until init_analytics() succeeds, and whenever telemetry is
// off at send time (core::is_telemetry_enabled()).
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "corvantis/core/json.h"
#include "corvantis/telemetry/crash_reporter.h"

namespace corvantis::telemetry {

// The host used when CORVANTIS_POSTHOG_HOST is blank.
inline constexpr const char* kDefaultAnalyticsHost = "https://us.i.posthog.com";

// Reads CORVANTIS_POSTHOG_KEY / CORVANTIS_POSTHOG_HOST and the switches and (re)starts the client.
// Reasons: "opted_out", "no_key", "sdk_error", "ok". Never throws.
InitResult init_analytics(ClientOptions options = {});
InitResult analytics_result();

// Queues one event; `distinct_id` nullopt uses the installation id ("anonymous" when it cannot be
// read). Never blocks, never throws.
void capture(const std::string& event, const core::Json& properties = core::Json::object(),
             const std::optional<std::string>& distinct_id = std::nullopt);

bool flush_analytics(std::chrono::milliseconds limit);
void shutdown_analytics();
SendStats analytics_stats();

}  // namespace corvantis::telemetry
