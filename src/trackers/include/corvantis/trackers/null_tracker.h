// The adapters that do no tracker work: NullTracker, bound whenever a project has no working tracker
// (velocity unavailable, pushes refused with 409 so an approved plan is never dropped silently), and
// the placeholders for providers not implemented yet, which keep their configuration and refuse
// every write with 501.
//
// Immutable after construction: safe for concurrent use.
#pragma once

#include "corvantis/trackers/tracker_adapter.h"

namespace corvantis::trackers {

// The reason every NullTracker answer gives.
extern const std::string kNoTrackerReason;

class NullTracker final : public TrackerAdapter {
 public:
  std::string name() const override;
  std::vector<std::string> required_env_vars() const override;
  core::Json health() override;
  std::vector<Iteration> list_iterations(const std::optional<std::string>& team) override;
  std::vector<WorkItem> list_closed_work_items(core::SystemTime since, WorkItemKind kind, int limit) override;
  VelocitySummary compute_velocity(const std::optional<std::string>& team, int window_sprints) override;
  PushResult push_plan(const PushPlan& plan, bool dry_run) override;  // throws TrackerError 409
  std::optional<std::string> link_to_repo(const std::string& slug) override;
  core::Json set_state(const std::string& external_id, const std::string& state,
                       const std::optional<std::string>& comment) override;  // throws TrackerError 409
};

// A provider that is known but not implemented: unavailable with "<provider> adapter not yet
// implemented", and TrackerError 501 "<provider>.<operation> not yet implemented" for reads and writes.
class PlaceholderTracker : public TrackerAdapter {
 public:
  PlaceholderTracker(std::string provider, std::vector<std::string> env_vars, std::optional<core::Json> config)
      : provider_(std::move(provider)), env_vars_(std::move(env_vars)), config_(std::move(config)) {}

  std::string name() const override { return provider_; }
  std::vector<std::string> required_env_vars() const override { return env_vars_; }
  const std::optional<core::Json>& config() const { return config_; }

  core::Json health() override;
  std::vector<Iteration> list_iterations(const std::optional<std::string>& team) override;
  std::vector<WorkItem> list_closed_work_items(core::SystemTime since, WorkItemKind kind, int limit) override;
  VelocitySummary compute_velocity(const std::optional<std::string>& team, int window_sprints) override;
  PushResult push_plan(const PushPlan& plan, bool dry_run) override;
  std::optional<std::string> link_to_repo(const std::string& slug) override;
  core::Json set_state(const std::string& external_id, const std::string& state,
                       const std::optional<std::string>& comment) override;

 private:
  std::string reason() const;
  [[noreturn]] void not_implemented(std::string_view operation) const;

  std::string provider_;
  std::vector<std::string> env_vars_;
  std::optional<core::Json> config_;
};

class JiraAdapter final : public PlaceholderTracker {
 public:
  explicit JiraAdapter(std::optional<core::Json> config)
      : PlaceholderTracker("jira", {"JIRA_BASE_URL", "JIRA_EMAIL", "JIRA_API_TOKEN"}, std::move(config)) {}
};

class LinearAdapter final : public PlaceholderTracker {
 public:
  explicit LinearAdapter(std::optional<core::Json> config)
      : PlaceholderTracker("linear", {"LINEAR_API_KEY"}, std::move(config)) {}
};

}  // namespace corvantis::trackers
