// Placeholder until the loader lands: no servers.
#include "corvantis/agent/tools/mcp_tools.h"

namespace corvantis::agent {

McpLoad load_mcp_tools(const std::optional<std::string>&) {
  return McpLoad{{}, core::Json{{"servers", core::Json::array()}, {"total_tools", 0}}};
}

core::Json last_mcp_status() { return core::Json{{"servers", core::Json::array()}, {"total_tools", 0}}; }

}  // namespace corvantis::agent
