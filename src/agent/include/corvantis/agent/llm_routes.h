// The per-project model override routes, GET/PUT/DELETE /projects/{slug}/llm under /api/orchestrator.
// Saving the file does not clear the compiled-graph cache: the override reaches the agent on the next
// cache clear or restart.
#pragma once

#include <functional>
#include <string>

#include "corvantis/http/router.h"

namespace corvantis::agent {

// `project_root` maps a slug to its directory and throws framework::FrameworkError for an unknown one.
void register_llm_routes(http::Router& router, std::function<std::string(const std::string& slug)> project_root);

}  // namespace corvantis::agent
