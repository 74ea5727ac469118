// Sessions with servers reached over streamable HTTP.
#pragma once

#include <memory>

#include "corvantis/mcp/client.h"

namespace corvantis::mcp {

// `transport` null: the process-wide libcurl transport. Throws McpError for a url that is not http(s).
std::shared_ptr<Session> make_http_session(const ServerParams& params, const Limits& limits, net::Transport* transport);

}  // namespace corvantis::mcp
