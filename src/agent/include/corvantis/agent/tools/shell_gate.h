// The seam between the shell tool and the user's approval of a command: the gate either lets a
// command run (the proposed one, or the user's edit of it) or ends the call with a denial result.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "corvantis/agent/tool.h"
#include "corvantis/core/json.h"

namespace corvantis::agent {

struct ShellGateOutcome {
  std::optional<std::string> command;  // set: run this command
  core::Json denial;                   // otherwise: the tool's result ({"blocked": true, "reason", "command"})
};

// May pause the turn (ctx.interrupt); see approvals.h for the rules of the real gate.
using ShellApprovalGate = std::function<ShellGateOutcome(ToolContext& ctx, const std::string& proposed)>;

}  // namespace corvantis::agent
