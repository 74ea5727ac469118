// Pieces the gate and project-file routes share: the active framework adapter and the active identity
// provider of the orchestrator's dependencies, and the project root resolved under the standard
// error mapping. Internal to the orchestrator library.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "corvantis/framework/framework_adapter.h"
#include "corvantis/orchestrator/routes.h"

namespace corvantis::orchestrator {

// The adapter of `deps.framework`; throws std::runtime_error (an internal error) when there is none.
std::shared_ptr<framework::FrameworkAdapter> active_framework(const OrchestratorDeps& deps);

// The provider of `deps.identity`, else the process's active provider.
std::shared_ptr<account::IdentityProvider> active_identity(const OrchestratorDeps& deps);

// The canonical root of project `slug`. A FrameworkError answers by the standard mapping, or with
// `not_found_status` instead when it is non-zero.
std::filesystem::path canonical_project_root(framework::FrameworkAdapter& framework, const std::string& slug,
                                             int not_found_status = 0);

// The artifact, MCP switch, catalog and secret routes (the rest of register_file_routes).
void register_artifact_and_secret_routes(http::Router& router, std::shared_ptr<const OrchestratorDeps> deps);

}  // namespace corvantis::orchestrator
