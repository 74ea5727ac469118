// Sessions with servers started as child processes (the "stdio" transport).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvantis/mcp/client.h"

namespace corvantis::mcp {

// The child's environment as "NAME=value": a base allow-list of the backend's variables (user, paths,
// locale, proxies, certificates; the whole environment with inherit_env) plus params.env, which wins.
// Throws McpError for a variable name that is empty or holds '='.
std::vector<std::string> child_environment(const ServerParams& params);

std::shared_ptr<Session> make_stdio_session(const ServerParams& params, const Limits& limits);

}  // namespace corvantis::mcp
