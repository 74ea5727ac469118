/*
 * Registers every orchestrator route group on one router; the tracker group receives only the
 * trackers, framework and activity parts of the deps.
 */
#include "corvantis/orchestrator/routes.h"

#include "corvantis/orchestrator/tracker_routes.h"

namespace corvantis::orchestrator {

void register_orchestrator_routes(http::Router& router, const OrchestratorDeps& deps) {
  register_lifecycle_routes(router, deps);
  register_gate_routes(router, deps);
  register_file_routes(router, deps);
  register_import_routes(router, deps);
  register_integration_routes(router, deps);
  register_tracker_routes(router, TrackerRouteDeps{deps.trackers, deps.framework, deps.activity});
}

}  // namespace corvantis::orchestrator
