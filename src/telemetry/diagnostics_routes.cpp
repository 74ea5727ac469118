#include "corvantis/telemetry/routes.h"

namespace corvantis::telemetry {

void register_diagnostics_routes(http::Router&) {}

}  // namespace corvantis::telemetry
