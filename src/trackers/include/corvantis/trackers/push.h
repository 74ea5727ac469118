// The push of an approved plan into the project's tracker, shared by the explicit push endpoint and
// the push after the business sign-off: plan items are checked and normalised, handed to the
// project's adapter, and the resulting mapping is merged into tracker-sync.json.
//
// Thread-safe: each call resolves its adapter and project root afresh; concurrent pushes of one
// project merge into the sync file one after the other.
#pragma once

#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/framework/framework_adapter.h"
#include "corvantis/trackers/records.h"
#include "corvantis/trackers/registry.h"

namespace corvantis::trackers {

// The plan items of `raw_items` (a list; elements that are not objects are skipped). `kind` is
// trimmed and lower-cased, with "user story", "product backlog item" and "requirement" read as
// "story"; `title` and `description` missing or null are empty; a single string of `tags` is one tag.
// Throws TrackerError 400: "invalid plan item <item as JSON>: 'local_id'" (or 'kind') for a missing
// key, "invalid plan item '<local_id>': kind '<kind>' not in ['epic', 'feature', 'story']", a
// `story_points` that is not a number, or "no items to push" when none remains.
std::vector<PushPlanItem> plan_items_from_json(const core::Json& raw_items);

// Pushes `raw_items` to the tracker of project `slug` and answers the push answer: `ok`, `slug`,
// `provider`, `dry_run`, `items` (the new sync rows), `errors` ({local_id, kind, error} per failed
// item), `sync_path` and `sync` (the document after the merge; for a dry run, as it was, untouched).
// Throws TrackerError (the plan's 400s, or the adapter's own status); a failure to find the project
// root is a std::runtime_error (an internal error: the tracker has been written by then).
core::Json push_to_tracker(const std::string& slug, const core::Json& raw_items, bool dry_run, const TrackerRegistry& registry,
                           framework::FrameworkAdapter& framework);

}  // namespace corvantis::trackers
