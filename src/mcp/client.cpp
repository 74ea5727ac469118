// Placeholder until the client lands: every session refuses to start.
#include "corvantis/mcp/client.h"

namespace corvantis::mcp {

std::shared_ptr<Session> make_session(const ServerParams& params, const Limits&, net::Transport*) {
  throw McpError("McpError", "the MCP client is not available in this build (server '" + params.name + "')");
}

void close_all_sessions() {}

}  // namespace corvantis::mcp
