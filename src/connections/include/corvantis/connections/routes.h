// The /api/connections surface: the credential and integration views and the MCP configuration routes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvantis/core/json.h"
#include "corvantis/framework/framework_adapter.h"
#include "corvantis/http/router.h"

namespace corvantis::connections {

struct ConnectionsDeps {
  std::function<std::shared_ptr<framework::FrameworkAdapter>()> framework;  // the active adapter
  // Drops every compiled agent graph, so the next turn loads its MCP tools afresh. May throw.
  std::function<void()> clear_graph_cache;
  // A fresh load of the merged MCP configuration for a project root (global only when absent); its
  // status ({"servers": [...], "total_tools": n}).
  std::function<core::Json(const std::optional<std::string>& project_root)> diagnose;
};

void register_connections_routes(http::Router& router, const ConnectionsDeps& deps);

// The two groups register_connections_routes mounts.
void register_credential_routes(http::Router& router, const ConnectionsDeps& deps);  // credentials, integrations
void register_mcp_routes(http::Router& router, const ConnectionsDeps& deps);         // /mcp/...

}  // namespace corvantis::connections
