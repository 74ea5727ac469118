// MCP servers for tests: our own fake (tests/fakes/mcp_server, behaviour chosen by arguments; see the
// comment at the top of fake_mcp_server.cpp) and the reference servers installed from the npm lockfile
// in tests/mcp_servers.
#pragma once

#include <string>
#include <vector>

#include "corvantis/mcp/client.h"

namespace corvantis::testing {

// The fake server's executable.
inline std::string fake_mcp_server_path() { return CORVANTIS_FAKE_MCP_SERVER; }

// Parameters that start the fake over stdio with `args`.
inline mcp::ServerParams fake_mcp_params(std::vector<std::string> args = {}, std::string name = "fake") {
  mcp::ServerParams params;
  params.name = std::move(name);
  params.transport = "stdio";
  params.command = fake_mcp_server_path();
  params.args = std::move(args);
  return params;
}

}  // namespace corvantis::testing
