// AzureDevOpsAdapter: the tracker contract over Azure DevOps Boards (REST api-version 7.0). Velocity
// comes from the team's iterations and the stories closed in them; a push creates epics, features and
// stories with parent links, reusing an item of the same type, title and parent in the same project
// instead of creating it twice; set_state moves one item between the process's board states.
//
// Every request, link and parent address is built on AzureDevOpsRest::base_url()
// (CORVANTIS_AZURE_DEVOPS_BASE_URL), read when the adapter is built.
//
// Thread-safety: an instance holds only its settings and serves one caller at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/trackers/rest.h"
#include "corvantis/trackers/tracker_adapter.h"

namespace corvantis::trackers {

struct AzureDevOpsSettings {
  std::string org;
  std::string project;
  std::string pat;                          // the personal access token; never logged or shown
  std::string process = "agile";            // "agile", "scrum", "cmmi" or "basic" (others are refused)
  std::string area_path;                    // empty: none is sent
  std::optional<std::string> default_team;  // nullopt: "{project} Team"
};

// Reads an environment variable; nullopt when unset or empty.
using EnvironmentGetter = std::function<std::optional<std::string>(std::string_view name)>;

// The settings from a binding's configuration map and the environment: org and project from
// AZURE_DEVOPS_ORG / AZURE_DEVOPS_PROJECT, else the map keys `org` / `project`; the token only from
// AZURE_DEVOPS_PAT; `process` (lower-cased, default "agile"), `area_path` (default the project) and
// `default_team` from the map. Every value is trimmed; map values that are not strings are ignored.
// An empty `environment` reads the process environment.
AzureDevOpsSettings azure_devops_settings_from(const std::optional<core::Json>& config,
                                               const EnvironmentGetter& environment = {});

class AzureDevOpsAdapter final : public TrackerAdapter {
 public:
  explicit AzureDevOpsAdapter(AzureDevOpsSettings settings, RestOptions options = {});

  const AzureDevOpsSettings& settings() const { return settings_; }
  // Empty when org, project and token are all set; else the first missing one, e.g.
  // "missing AZURE_DEVOPS_PAT (stored secret)".
  std::string not_configured_reason() const;

  std::string name() const override;
  std::vector<std::string> required_env_vars() const override;
  core::Json health() override;
  std::vector<Iteration> list_iterations(const std::optional<std::string>& team) override;
  // Reads the ids in batches of at most 200, keeping the query's order (newest first).
  std::vector<WorkItem> list_closed_work_items(core::SystemTime since, WorkItemKind kind, int limit) override;
  // A window of 0 or fewer sprints is unavailable ("window_sprints must be at least 1").
  VelocitySummary compute_velocity(const std::optional<std::string>& team, int window_sprints) override;
  // Throws TrackerError 412 when not configured and 400 for an unknown process; every other failure
  // is a row. A create whose answer was lost is looked up before it is reported as failed, never
  // sent twice.
  PushResult push_plan(const PushPlan& plan, bool dry_run) override;
  std::optional<std::string> link_to_repo(const std::string& slug) override;
  // `external_id` must be decimal digits (it comes from a file that travels with the repository):
  // TrackerError 400 otherwise, before anything is sent.
  core::Json set_state(const std::string& external_id, const std::string& state,
                       const std::optional<std::string>& comment) override;

 private:
  struct ItemTypes;
  const ItemTypes& types() const;  // throws TrackerError 400 for an unknown process
  std::string team_segment(const std::optional<std::string>& team) const;
  core::Json send(const std::string& method, const std::string& operation, const std::optional<core::Json>& body,
                  std::vector<std::pair<std::string, std::string>> query = {},
                  const std::string& content_type = "application/json") const;
  core::Json wiql(const std::string& query) const;
  std::vector<long long> query_ids(const std::string& query) const;
  std::vector<core::Json> read_batch(const std::vector<long long>& ids, const std::vector<std::string>& fields) const;
  std::optional<long long> find_existing(const std::string& type, const std::string& title,
                                         std::optional<long long> parent) const;
  long long create_item(const PushPlanItem& item, const std::string& type, std::optional<long long> parent) const;
  std::string work_item_link(long long id) const;
  void require_configured(const std::string& prefix) const;

  AzureDevOpsSettings settings_;
  AzureDevOpsRest rest_;
};

// The TrackerFactory of "azure-devops": the adapter from the binding's configuration map and the
// process environment.
std::shared_ptr<TrackerAdapter> make_azure_devops_tracker(const std::optional<core::Json>& config);

}  // namespace corvantis::trackers
