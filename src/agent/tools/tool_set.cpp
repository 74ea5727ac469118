#include "corvantis/agent/tools/tool_set.h"

#include <cxxabi.h>

#include <cstdlib>
#include <set>
#include <typeinfo>

#include "corvantis/agent/tools/approvals.h"
#include "corvantis/agent/tools/ask_user.h"
#include "corvantis/agent/tools/file_tools.h"
#include "corvantis/agent/tools/shell_tools.h"
#include "corvantis/core/log.h"

namespace corvantis::agent {

namespace {

void append(ToolSet& tools, ToolSet more) {
  for (auto& tool : more) tools.push_back(std::move(tool));
}

// The readable name of the exception's type, for the build-failure lines.
std::string type_name_of(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : mangled;
  std::free(readable);
  return name;
}

}  // namespace

ToolSet build_tool_set(const ToolSetDeps& deps, const std::optional<std::string>& project_id,
                       const std::optional<std::string>& project_root) {
  ToolSet tools = make_workflow_tools(deps.adapter);
  // One hook runner for the file and shell tools: it re-reads the project's hook index at every call.
  auto hooks = std::make_shared<const HookRunner>(project_root);
  append(tools, make_file_tools(project_root, hooks));

  ShellToolsOptions shell;
  shell.project_root = project_root;
  shell.hooks = hooks;
  shell.pty = deps.pty;
  shell.bound_session = deps.bound_session;
  shell.approve = deps.approve;
  append(tools, make_shell_tools(shell));

  if (deps.tracker_tools) append(tools, deps.tracker_tools(project_id));
  tools.push_back(make_request_approval_tool());
  tools.push_back(make_ask_user_tool());

  try {
    append(tools, make_memory_tools(project_id, deps.memory_store));
  } catch (const std::exception& error) {
    core::log_line("[agent.graph] memory tools failed to build: " + type_name_of(error) + ": " + error.what());
  }
  if (deps.mcp_tools) {
    try {
      // A server's tool named like one of ours would make the provider refuse every turn: ours win.
      std::set<std::string> taken;
      for (const auto& tool : tools) taken.insert(tool->definition().name);
      for (auto& tool : deps.mcp_tools(project_root)) {
        if (taken.insert(tool->definition().name).second)
          tools.push_back(std::move(tool));
        else
          core::log_line("[agent.mcp] tool " + tool->definition().name + " left out: a built-in tool has that name");
      }
    } catch (const std::exception& error) {
      core::log_line(std::string("[agent.graph] MCP load failed: ") + error.what());
    }
  }
  return tools;
}

}  // namespace corvantis::agent
