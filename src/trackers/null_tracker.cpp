#include "corvantis/trackers/null_tracker.h"

namespace corvantis::trackers {

// Shared by health, compute_velocity, push_plan and set_state, so every answer of the null tracker
// names the same command for binding a tracker.
const std::string kNoTrackerReason =
    "no tracker configured for this project; set one via `bmad tracker set <slug> <provider> --config @cfg.json`";

namespace {

// Builds the shape the adapter contract asks for when unavailable: `available` false plus
// `provider` and `reason`.
core::Json unavailable_health(std::string_view provider, const std::string& reason) {
  return core::Json{{"available", false}, {"provider", provider}, {"reason", reason}};
}

}  // namespace

std::string NullTracker::name() const { return std::string(kProviderNone); }
std::vector<std::string> NullTracker::required_env_vars() const { return {}; }
core::Json NullTracker::health() { return unavailable_health(kProviderNone, kNoTrackerReason); }
std::vector<Iteration> NullTracker::list_iterations(const std::optional<std::string>&) { return {}; }
std::vector<WorkItem> NullTracker::list_closed_work_items(core::SystemTime, WorkItemKind, int) { return {}; }

VelocitySummary NullTracker::compute_velocity(const std::optional<std::string>& team, int window_sprints) {
  return velocity_unavailable(team, window_sprints, kNoTrackerReason);
}

PushResult NullTracker::push_plan(const PushPlan&, bool) { throw TrackerError(kNoTrackerReason, 409); }
std::optional<std::string> NullTracker::link_to_repo(const std::string&) { return std::nullopt; }

core::Json NullTracker::set_state(const std::string&, const std::string&, const std::optional<std::string>&) {
  throw TrackerError(kNoTrackerReason, 409);
}

// Built from provider_, so health and velocity name the provider that has no working adapter.
std::string PlaceholderTracker::reason() const { return provider_ + " adapter not yet implemented"; }

// Joins provider and operation, so provider_ "p" with "push_plan" gives "p.push_plan not yet
// implemented", always with status 501.
void PlaceholderTracker::not_implemented(std::string_view operation) const {
  throw TrackerError(provider_ + "." + std::string(operation) + " not yet implemented", 501);
}

core::Json PlaceholderTracker::health() { return unavailable_health(provider_, reason()); }

std::vector<Iteration> PlaceholderTracker::list_iterations(const std::optional<std::string>&) {
  not_implemented("list_iterations");
}

std::vector<WorkItem> PlaceholderTracker::list_closed_work_items(core::SystemTime, WorkItemKind, int) {
  not_implemented("list_closed_work_items");
}

VelocitySummary PlaceholderTracker::compute_velocity(const std::optional<std::string>& team, int window_sprints) {
  return velocity_unavailable(team, window_sprints, reason());
}

PushResult PlaceholderTracker::push_plan(const PushPlan&, bool) { not_implemented("push_plan"); }
std::optional<std::string> PlaceholderTracker::link_to_repo(const std::string&) { return std::nullopt; }

core::Json PlaceholderTracker::set_state(const std::string&, const std::string&, const std::optional<std::string>&) {
  not_implemented("set_state");
}

}  // namespace corvantis::trackers
