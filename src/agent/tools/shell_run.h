// Pieces the shell tools share: their common settings, the run_shell tool, and argument reading.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvantis/agent/tools/shell_tools.h"
#include "shell_logs.h"

namespace corvantis::agent {

struct ShellToolsShared {
  explicit ShellToolsShared(const ShellToolsOptions& options);

  ShellToolsOptions options;  // options.hooks is never null here
  ShellLogDir logs;

  // The thread of the call (none outside a graph run) and the terminal session bound to it.
  static std::optional<std::string> thread_of(const ToolContext& ctx);
  std::optional<std::string> bound_session(const std::optional<std::string>& thread) const;
};

// A shell tool that reads the tool set's shared settings.
class SharedShellTool : public Tool {
 public:
  explicit SharedShellTool(std::shared_ptr<const ShellToolsShared> shared) : shared_(std::move(shared)) {}

 protected:
  std::shared_ptr<const ShellToolsShared> shared_;
};

std::shared_ptr<Tool> make_run_shell_tool(std::shared_ptr<const ShellToolsShared> shared);

// {"error": text}
core::Json shell_error(const std::string& text);

// An argument's value, or why it cannot be used ("<name> must be ...").
template <typename T>
struct ShellArg {
  T value{};
  std::optional<std::string> error;
};

// A missing or null argument gives `fallback` (nullopt: the argument is required).
ShellArg<std::string> shell_string_arg(const core::Json& args, const char* name);
ShellArg<std::optional<std::string>> shell_optional_string_arg(const core::Json& args, const char* name);
ShellArg<long long> shell_integer_arg(const core::Json& args, const char* name, long long fallback);
ShellArg<double> shell_number_arg(const core::Json& args, const char* name, double fallback);
ShellArg<bool> shell_boolean_arg(const core::Json& args, const char* name, bool fallback);

// The JSON schema of an argument list.
core::Json shell_schema(core::Json properties, std::initializer_list<const char*> required);

}  // namespace corvantis::agent
