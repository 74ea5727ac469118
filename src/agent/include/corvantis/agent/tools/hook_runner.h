// Guardrail hooks: scripts listed in a project's .corvantis/hooks.json that run before the agent reads
// a file, writes one or runs a shell command, and may refuse it. A script gets the tool's input as JSON
// on standard input; exit code 0 allows, 2 blocks with its standard error as the reason, anything else
// (a crash, a time-out) allows. A hook that cannot be started at all (no interpreter) blocks, so a
// misconfigured machine never skips its guardrails silently.
//
// The index travels with the repository, so it is untrusted: it is re-read on every call but only up
// to kHookIndexLimit, a script must lie inside the project once links are resolved, and only the first
// kHookOutputLimit bytes of each of its output streams are kept.
//
// A HookRunner holds only its settings: any number of run() calls may proceed at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvantis/core/json.h"

namespace corvantis::agent {

inline constexpr const char* kHookIndexPath = ".corvantis/hooks.json";
inline constexpr std::size_t kHookIndexLimit = std::size_t{1} << 20;
inline constexpr std::size_t kHookOutputLimit = std::size_t{64} << 10;

// Which of an entry's scripts is chosen and which interpreters are looked for.
enum class HookPlatform { Posix, Windows };

struct HookDecision {
  bool allowed = true;
  std::optional<std::string> reason;     // why it was blocked; none on an allow
  std::optional<std::string> hook_name;  // the blocking hook; none on an allow or a block by no hook
};

class HookRunner {
 public:
  explicit HookRunner(std::optional<std::string> project_root, double timeout_seconds = 5.0,
                      HookPlatform platform = native_platform());

  // Runs, in index order, every hook subscribed to `event` ("pre_read", "pre_write", "pre_shell")
  // with `tool_input` on standard input, and returns the first block, or an allow once all allowed
  // (a hook that exits with a code other than 2 or outlives the timeout allows; the timeout kills its
  // whole process group).
  // Blocks the caller for at most the timeout per hook. Never throws for a hook's failure.
  HookDecision run(std::string_view event, const core::Json& tool_input) const;

  static constexpr HookPlatform native_platform() {
#ifdef _WIN32
    return HookPlatform::Windows;
#else
    return HookPlatform::Posix;
#endif
  }

 private:
  HookDecision run_entry(const core::Json& entry, std::string_view event, const std::string& input_text) const;
  HookDecision run_script(const std::string& name, const std::string& script, const std::string& input_text) const;

  std::optional<std::string> project_root_;
  double timeout_seconds_;
  HookPlatform platform_;
};

// What a tool returns for a refused call: {"blocked": true, "hook": <name or null>, "reason": <the
// decision's reason, else "blocked by hook <name or event>">, <subject_key>: <subject>}.
core::Json blocked_result(const HookDecision& decision, std::string_view event, const std::string& subject_key,
                          const core::Json& subject);

}  // namespace corvantis::agent
