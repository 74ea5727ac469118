// Every endpoint under /api/orchestrator: the project lifecycle, gates and sign-off, project files,
// artifacts and secrets, PRD import and attachments, and the tracker push. Each group registers itself
// from its own source file; register_orchestrator_routes() mounts them all.
//
// Handlers are thin: they validate input (422), call the active framework adapter and map its
// FrameworkError with the standard rule (framework::to_http_error). They keep no state of their own.
#pragma once

#include <functional>
#include <memory>

#include "corvantis/account/identity.h"
#include "corvantis/core/activity.h"
#include "corvantis/http/router.h"
#include "corvantis/trackers/registry.h"

namespace corvantis::orchestrator {

struct OrchestratorDeps {
  trackers::FrameworkSource framework;                                   // the active framework adapter
  std::function<std::shared_ptr<account::IdentityProvider>()> identity;  // who acts, and their roles
  core::ActivitySink activity;                                           // usage entries and analytics events
  const trackers::TrackerRegistry* trackers = nullptr;                   // nullptr: TrackerRegistry::shared()
};

// health, system/home, projects (list, status, create, create-stream, takeover, delete, classify,
// provision, doctor, upgrade, deploy).
void register_lifecycle_routes(http::Router& router, const OrchestratorDeps& deps);
// gates, a gate's view, approval and the push after the business sign-off.
void register_gate_routes(http::Router& router, const OrchestratorDeps& deps);
// the project tree, file read and write, open in an editor, artifacts, secrets.
void register_file_routes(http::Router& router, const OrchestratorDeps& deps);
// PRD import with its capability probe, and attachments.
void register_import_routes(http::Router& router, const OrchestratorDeps& deps);
// the provider catalog, and each project's tracker and source-hosting bindings.
void register_integration_routes(http::Router& router, const OrchestratorDeps& deps);

// All of the above plus the tracker push and sync endpoints.
void register_orchestrator_routes(http::Router& router, const OrchestratorDeps& deps);

}  // namespace corvantis::orchestrator
