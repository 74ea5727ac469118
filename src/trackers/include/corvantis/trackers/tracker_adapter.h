// TrackerAdapter: the one seam between the backend and a project's work tracker. It reads the team's
// velocity for estimation, mirrors an approved plan into the tracker as epics, features and stories,
// and moves a pushed item between board states. Callers obtain an adapter only through get_tracker()
// (registry.h), which never fails: a project without a working binding gets a NullTracker.
//
// Thread-safety: an adapter is built per use and serves one caller; its operations block on network
// calls and are not meant to run concurrently on one instance. Adapters installed as overrides with
// set_tracker() are shared and must be safe for concurrent use.
//
// Every operation signals failure with TrackerError only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/core/time.h"
#include "corvantis/trackers/records.h"
#include "corvantis/trackers/tracker_error.h"

namespace corvantis::trackers {

inline constexpr int kDefaultClosedItemLimit = 200;
inline constexpr int kDefaultWindowSprints = 6;

class TrackerAdapter {
 public:
  TrackerAdapter() = default;
  TrackerAdapter(const TrackerAdapter&) = delete;
  TrackerAdapter& operator=(const TrackerAdapter&) = delete;
  virtual ~TrackerAdapter() = default;

  // The provider name ("azure-devops", "github-projects", "jira", "linear" or "none").
  virtual std::string name() const = 0;
  // The environment variables the adapter depends on.
  virtual std::vector<std::string> required_env_vars() const = 0;

  // Probes credentials and connectivity. Always has `available` (boolean) and `provider`, `reason`
  // when unavailable, and provider-specific extras. Never throws for "not configured".
  virtual core::Json health() = 0;
  // The team's iterations (the adapter's default team when `team` is nullopt); may be empty.
  virtual std::vector<Iteration> list_iterations(const std::optional<std::string>& team) = 0;
  // Items of `kind` closed since `since`, newest first where the tracker can order them, at most
  // `limit` (kDefaultClosedItemLimit by convention).
  virtual std::vector<WorkItem> list_closed_work_items(core::SystemTime since, WorkItemKind kind, int limit) = 0;
  // Points closed per recent past iteration and their mean (kDefaultWindowSprints by convention).
  // Reports problems through `available` false and `reason` rather than throwing.
  virtual VelocitySummary compute_velocity(const std::optional<std::string>& team, int window_sprints) = 0;
  // Creates or updates every item; re-running the same plan creates no duplicates. Per-item failures
  // are rows of the result; a failure of the whole push throws.
  virtual PushResult push_plan(const PushPlan& plan, bool dry_run) = 0;
  // A deep link to the tracker's project view, or nullopt.
  virtual std::optional<std::string> link_to_repo(const std::string& slug) = 0;
  // Moves one pushed item to a board state: `state` is "todo", "doing", "review" or "done". The
  // answer has at least `ok` true, `external_id` and `state`.
  virtual core::Json set_state(const std::string& external_id, const std::string& state,
                               const std::optional<std::string>& comment) = 0;
};

}  // namespace corvantis::trackers
