#include "corvantis/orchestrator/routes.h"

namespace corvantis::orchestrator {

// Not built yet: no routes.
void register_file_routes(http::Router&, const OrchestratorDeps&) {}

}  // namespace corvantis::orchestrator
