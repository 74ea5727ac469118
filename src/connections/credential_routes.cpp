// Placeholder until the credential and integration views land.
#include "corvantis/connections/routes.h"

namespace corvantis::connections {

void register_credential_routes(http::Router&, const ConnectionsDeps&) {}

}  // namespace corvantis::connections
