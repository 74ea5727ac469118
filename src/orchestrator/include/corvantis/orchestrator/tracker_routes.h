// The project's work-tracker endpoints under /api/orchestrator:
//   POST /projects/{slug}/tracker:push  pushes a plan through the shared push routine
//   GET  /projects/{slug}/tracker:sync  the project's tracker-sync.json (the empty document when absent)
//
// The push blocks its worker thread for as long as the tracker takes; concurrent pushes of one
// project are safe (their merges into the sync file are serialised).
#pragma once

#include "corvantis/core/activity.h"
#include "corvantis/http/router.h"
#include "corvantis/trackers/registry.h"

namespace corvantis::orchestrator {

struct TrackerRouteDeps {
  const trackers::TrackerRegistry* registry = nullptr;  // nullptr: TrackerRegistry::shared()
  trackers::FrameworkSource framework;                  // the active framework adapter
  core::ActivitySink activity;                          // "tracker.push" and "tracker_pushed"
};

void register_tracker_routes(http::Router& router, TrackerRouteDeps deps);

}  // namespace corvantis::orchestrator
