// Placeholder until the MCP configuration routes land.
#include "corvantis/connections/routes.h"

namespace corvantis::connections {

void register_mcp_routes(http::Router&, const ConnectionsDeps&) {}

}  // namespace corvantis::connections
