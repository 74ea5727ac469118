// The maintenance routes, registered on the router mounted at /api/maintenance:
//   POST /prune-checkpoints   optional body {"retain": <integer >= 0 or null>}; answers the prune's
//                             result JSON; a negative retain answers 422, a database failure 500.
// The prune runs on `pool`; the handler waits for it. Routes are registered before the server runs.
#pragma once

#include "corvantis/core/worker_pool.h"
#include "corvantis/http/router.h"

namespace corvantis::agent {

void register_maintenance_routes(http::Router& router, core::WorkerPool& pool);

}  // namespace corvantis::agent
