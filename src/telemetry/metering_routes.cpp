#include "corvantis/telemetry/routes.h"

namespace corvantis::telemetry {

void register_metering_routes(http::Router&) {}

}  // namespace corvantis::telemetry
