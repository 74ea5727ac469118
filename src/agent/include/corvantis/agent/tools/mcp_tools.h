// The tools of the configured MCP servers: the global and the project's mcp-servers.json merged, each
// enabled server started through the MCP client, its tools renamed "<server>_<tool>".
#pragma once

#include <optional>
#include <string>

#include "corvantis/agent/tool.h"
#include "corvantis/core/json.h"

namespace corvantis::agent {

struct McpLoad {
  ToolSet tools;
  core::Json status;  // {"servers": [{name, loaded, tools, error}], "total_tools": n}
};

// Loads the tools for a project root (global servers only when absent) and publishes the status as
// the last one. Never throws: a failing server is a status row.
McpLoad load_mcp_tools(const std::optional<std::string>& project_root);

// The status of the most recently finished load in this process.
core::Json last_mcp_status();

}  // namespace corvantis::agent
