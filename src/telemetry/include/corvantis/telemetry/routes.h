// The telemetry layer's HTTP surface: the usage upload under /api/metering, the diagnostics bundle and
// feedback under /api (/api/diagnostics/send, /api/feedback).
#pragma once

#include "corvantis/http/router.h"

namespace corvantis::telemetry {

// POST /flush, GET /status (mounted at /api/metering).
void register_metering_routes(http::Router& router);

// POST /diagnostics/send, POST /feedback (mounted at /api).
void register_diagnostics_routes(http::Router& router);

}  // namespace corvantis::telemetry
