// The human in the loop of agent tools: the auto-approve registry (which chat threads run shell
// commands without asking), the shell approval gate that run_shell calls before a command runs, and
// the `request_approval` tool, which pauses the thread until the user approves or rejects the work.
//
// Thread-safety: AutoApproveRegistry is internally synchronised (one mutex, held only for the map;
// the environment is read outside it). The gate and the tool keep no state of their own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvantis/agent/tool.h"
#include "corvantis/agent/tools/shell_gate.h"
#include "corvantis/core/json.h"

namespace corvantis::agent {

inline constexpr const char* kAutoApproveShellVariable = "CORVANTIS_AUTO_APPROVE_SHELL";
inline constexpr const char* kUserDenied = "User denied.";

// The process default: CORVANTIS_AUTO_APPROVE_SHELL trimmed and lower-cased is "1", "on", "yes" or
// "true". Read at every call, so a settings change applies to the next command.
bool auto_approve_default();

// Thread id -> whether that thread runs shell commands without the pause. In memory only: empty after
// every start; the desktop frontend sends a thread's setting again when it shows the thread.
class AutoApproveRegistry {
 public:
  AutoApproveRegistry() = default;
  AutoApproveRegistry(const AutoApproveRegistry&) = delete;
  AutoApproveRegistry& operator=(const AutoApproveRegistry&) = delete;

  // The thread's override when it has one, else the process default. An absent or empty id has no
  // override.
  bool is_auto_approve(const std::optional<std::string>& thread_id) const;
  // Throws std::invalid_argument("thread_id is required") for an empty id.
  void set(const std::string& thread_id, bool enabled);
  // Removes the override; nothing happens when there is none.
  void clear(const std::string& thread_id);
  std::optional<bool> get(const std::string& thread_id) const;
  std::map<std::string, bool> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool> overrides_;
};

// The registry of the whole process.
AutoApproveRegistry& auto_approve_registry();

// Asks the user before `proposed` runs, unless the thread's effective auto-approve setting is on.
// The pause value is {"tool_call_id", "action_request": {"action": "run_shell", "args":
// {"command_to_exe"}}, "config": {...}, "command"}; the resume value decides:
//   {"type": "accept"} (or no type, or an unknown one), true, or any non-empty text: `proposed` runs;
//   {"type": "edit", "command_to_exe"}: the trimmed edit runs (`proposed` when it is blank);
//   {"type": "ignore", "reason"?}: nothing runs, the denial carries the trimmed reason or "User denied.";
//   false, 0, "", [] or null: nothing runs, "User denied.".
// A call that cannot pause (no ctx.interrupt: outside a graph run) runs `proposed` without asking.
// A resumed call (ctx.resuming) always applies its resume value, whatever the setting is now.
// Throws whatever ctx.interrupt throws (GraphInterrupt on the first run of a paused call).
ShellGateOutcome shell_approval_gate(ToolContext& ctx, const std::string& proposed,
                                     const AutoApproveRegistry& registry);

// shell_approval_gate bound to auto_approve_registry(), for run_shell.
ShellApprovalGate make_shell_approval_gate();

// The request_approval result for a resume value: an object as it is, a boolean as {"approved": b},
// text as {"approved": false, "feedback": text}, anything else as {"approved": true}.
core::Json approval_decision(const core::Json& resume_value);

// `request_approval`: pauses with {"kind": "approval", "summary", "artifact_paths", "phase",
// "required_role"} and returns approval_decision() of the resume value.
std::shared_ptr<Tool> make_request_approval_tool();

}  // namespace corvantis::agent
