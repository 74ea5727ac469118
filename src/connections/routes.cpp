/*
 * Registers the credential routes and then the MCP routes on one router, passing both the same
 * dependencies.
 */
#include "corvantis/connections/routes.h"

namespace corvantis::connections {

void register_connections_routes(http::Router& router, const ConnectionsDeps& deps) {
  register_credential_routes(router, deps);
  register_mcp_routes(router, deps);
}

}  // namespace corvantis::connections
