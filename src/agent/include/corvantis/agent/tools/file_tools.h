// The file tools `read_file` and `write_file`, bound to one project root. Every call first asks the
// project's guardrail hooks, then confines the path to the root (links resolved), and only then
// touches the file. Expected failures come back as {"error": ...} results; a path outside the root or
// no active project throws, which the tools node turns into an error result.
//
// write_file replaces a file atomically (a temporary file beside it, then a rename) keeping its mode,
// and refuses files that would make commands run without the user's approval (hook scripts, git
// hooks and configuration, the project's MCP server list): the user must make those changes.
//
// The tools keep no state besides the root and the hook runner: safe for concurrent calls.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "corvantis/agent/tool.h"
#include "corvantis/agent/tools/hook_runner.h"

namespace corvantis::agent {

inline constexpr std::size_t kReadDefaultBytes = 200000;
// read_file never reads more than this, whatever max_bytes the model asks for.
inline constexpr std::size_t kReadHardLimit = std::size_t{8} << 20;
// How much of a file's former content write_file returns.
inline constexpr std::size_t kWriteBeforeBytes = 204800;

// {read_file, write_file}, in that order, sharing one hook runner (a default one for the root when
// `hooks` is null).
ToolSet make_file_tools(const std::optional<std::string>& project_root,
                        std::shared_ptr<const HookRunner> hooks = nullptr);

}  // namespace corvantis::agent
