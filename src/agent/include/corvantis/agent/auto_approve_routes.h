// The auto-approve routes under /api/agent: read, set and clear a chat thread's override of the
// process default for running shell commands without asking. Each answers {"thread_id", "override"
// (boolean, or null without one), "effective" (the resolved setting)}.
#pragma once

#include "corvantis/agent/tools/approvals.h"
#include "corvantis/http/router.h"

namespace corvantis::agent {

// GET, POST ({"enabled": boolean}) and DELETE /threads/{thread_id}/auto-approve.
// REQUIRES: `registry` outlives the router.
void register_auto_approve_routes(http::Router& router, AutoApproveRegistry& registry);

}  // namespace corvantis::agent
