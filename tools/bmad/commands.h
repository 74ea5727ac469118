// The tool's commands. Each handler gets the parsed command line and prints its own result; failures
// are thrown as ToolError (or UsageError for a malformed command line).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli.h"

namespace bmad {

struct Command {
  std::vector<std::string> words;  // "phase", "set"
  CommandSpec spec;
  std::function<void(const Context&)> handler;
};

// Every command, grouped by the file that implements it.
std::vector<Command> project_commands();    // projects, status, init, classify, delete
std::vector<Command> takeover_commands();   // takeover
std::vector<Command> lifecycle_commands();  // provision, doctor, upgrade, deploy
std::vector<Command> workflow_commands();   // phase set, approve, presets, mcp ...
std::vector<Command> setting_commands();    // secrets ..., tracker ..., vcs ...

// The version of the workflow content this tool installs into a project.
inline constexpr const char* kToolVersion = "1.0.0";

}  // namespace bmad
