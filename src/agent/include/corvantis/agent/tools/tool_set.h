// The whole tool set the model is offered for one project, in its fixed order (the graph marks the
// last tool for prompt caching, so the order is part of the contract):
//   workflow tools, read_file/write_file, the shell tools, tracker tools, request_approval, ask_user,
//   the memory tools, then every tool of the enabled MCP servers.
// A group that cannot be built (memory tools, MCP tools) is left out with one line in the log; the
// others are always there, refusing or degrading by themselves when no project is active.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvantis/agent/tool.h"
#include "corvantis/agent/tools/memory_tools.h"
#include "corvantis/agent/tools/shell_gate.h"
#include "corvantis/agent/tools/workflow_tools.h"

namespace corvantis::terminal {
class PTYManager;
}

namespace corvantis::agent {

struct ToolSetDeps {
  AdapterGetter adapter;                 // the active framework adapter, asked at every workflow call
  terminal::PTYManager* pty = nullptr;  // the process-wide terminals the shell tools run in
  std::function<std::optional<std::string>(const std::optional<std::string>& thread_id)> bound_session;
  ShellApprovalGate approve;
  MemoryStoreGetter memory_store;  // asked at every memory call, so a reset store is never used
  // Groups that join later; null: none.
  std::function<ToolSet(const std::optional<std::string>& project_id)> tracker_tools;
  std::function<ToolSet(const std::optional<std::string>& project_root)> mcp_tools;
};

ToolSet build_tool_set(const ToolSetDeps& deps, const std::optional<std::string>& project_id,
                       const std::optional<std::string>& project_root);

}  // namespace corvantis::agent
