// The tools of the configured MCP servers: the global and the project's mcp-servers.json merged, each
// enabled server started through the MCP client, its tools renamed "<server>_<tool>".
//
// Servers start in parallel, each within its own time limit, and one failing server never affects
// another. A project's own file is used only when the user approved its content (see mcp/trust.h).
// The servers live as long as the tools that hold them: dropping the tools ends the sessions.
//
// Thread-safe: loads may run at the same time; each publishes its status as a whole when it ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvantis/agent/tool.h"
#include "corvantis/core/json.h"
#include "corvantis/mcp/client.h"

namespace corvantis::agent {

struct McpLoad {
  ToolSet tools;
  core::Json status;  // {"servers": [{name, loaded, tools, error}], "total_tools": n}
};

using McpSessionFactory =
    std::function<std::shared_ptr<mcp::Session>(const mcp::ServerParams& params, const mcp::Limits& limits)>;

struct McpLoadOptions {
  // nullopt: CORVANTIS_MCP_START_TIMEOUT_SECONDS (default 60) and CORVANTIS_MCP_CALL_TIMEOUT_SECONDS
  // (default 120), read at each load.
  std::optional<mcp::Limits> limits;
  McpSessionFactory make_session;  // null: mcp::make_session
};

// Loads the tools for a project root (global servers only when absent) and publishes the status as
// the last one. Never throws: a failing server is a status row.
McpLoad load_mcp_tools(const std::optional<std::string>& project_root);
McpLoad load_mcp_tools(const std::optional<std::string>& project_root, const McpLoadOptions& options);

// The status of the most recently finished load in this process.
core::Json last_mcp_status();

// The limits from the settings.
mcp::Limits mcp_limits_from_settings();

// The name a server's tool is offered under: "<safe server name>_<tool>" (a tool name that already
// starts with the safe server name and "_" or "." is not prefixed twice), every character outside
// letters, digits, "_" and "-" replaced by "_", and at most 64 characters (a longer name is cut and
// ends in a short hash of the whole name, so two long names stay apart).
std::string mcp_tool_name(const std::string& server, const std::string& tool);

}  // namespace corvantis::agent
