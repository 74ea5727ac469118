// GitHubProjectsAdapter: the tracker contract over a GitHub Projects board. Plan items become labelled
// issues in one repository (REST), added to the board with their story points and iteration (GraphQL).
// Every pushed issue carries a hidden plan marker in its body, which is how a later push finds it again
// instead of creating a duplicate.
//
// Thread-safety: an instance serves one caller at a time (it caches the board it resolved); build one
// per use, as the registry does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/trackers/rest.h"
#include "corvantis/trackers/tracker_adapter.h"

namespace corvantis::trackers {

struct GitHubProjectsSettings {
  std::string token;           // GITHUB_TOKEN, never from the configuration map
  std::string owner;           // organisation or user that owns the board
  long long project_number = 0;
  std::string repo;            // "owner/name" of the repository that receives the issues
  std::string status_field = "Status";
  std::string iteration_field = "Iteration";
  std::string points_field = "Story Points";
  std::vector<std::string> closed_status_values{"Done", "Closed"};

  // Why the adapter cannot work ("missing GITHUB_TOKEN (stored secret)", ...); nullopt when configured.
  std::optional<std::string> missing() const;
};

// Settings from a project's tracker configuration map (nullopt: none) and GITHUB_TOKEN. Values of the
// wrong type fall back to their defaults; never throws.
GitHubProjectsSettings github_projects_settings(const std::optional<core::Json>& config);

// "<!-- corvantis:plan-id={16 hex} -->": the first 16 hex digits of the SHA-1 of "{area}|{kind}|{title}",
// area trimmed, title trimmed and lower-cased (ASCII letters), so titles differing only in case or
// surrounding blanks share a marker.
std::string github_plan_marker(const std::optional<std::string>& area_path, WorkItemKind kind, std::string_view title);

class GitHubProjectsAdapter final : public TrackerAdapter {
 public:
  explicit GitHubProjectsAdapter(GitHubProjectsSettings settings, RestOptions options = {});
  ~GitHubProjectsAdapter() override;

  std::string name() const override;
  std::vector<std::string> required_env_vars() const override;
  core::Json health() override;
  // The board's iterations (a board has no team scope: `team` is ignored).
  std::vector<Iteration> list_iterations(const std::optional<std::string>& team) override;
  // Closed issues of `kind` from the first 500 board items, in board order.
  std::vector<WorkItem> list_closed_work_items(core::SystemTime since, WorkItemKind kind, int limit) override;
  // A `window_sprints` of 0 or less takes every completed iteration.
  VelocitySummary compute_velocity(const std::optional<std::string>& team, int window_sprints) override;
  // Throws TrackerError 412 when not configured and the board's own errors when it cannot be resolved;
  // every other failure is the item's error row. A row whose issue exists keeps its number and address
  // beside the error. An issue is found by its marker through the repository's newest issues (which,
  // unlike the search, do not lag) and the search; when several carry it the lowest number wins. An
  // issue already as the plan wants it is not patched, a value the board item already holds is not
  // written again, and a create whose answer was lost is looked up instead of being sent again.
  PushResult push_plan(const PushPlan& plan, bool dry_run) override;
  // "https://github.com/orgs/{owner}/projects/{number}", or nullopt without owner or number.
  std::optional<std::string> link_to_repo(const std::string& slug) override;
  // `external_id` must be an issue number (decimal digits, else 400); `state` is matched against the
  // board's status options ignoring case (400 listing them when none matches); 404 when the issue is
  // not on the board.
  core::Json set_state(const std::string& external_id, const std::string& state,
                       const std::optional<std::string>& comment) override;

  const GitHubProjectsSettings& settings() const { return settings_; }

  struct Board;

 private:
  const Board& board();
  void require_configured() const;

  GitHubProjectsSettings settings_;
  GitHubRest rest_;
  std::unique_ptr<Board> board_;
};

// The registry's factory for "github-projects".
std::shared_ptr<TrackerAdapter> make_github_projects_tracker(const std::optional<core::Json>& config);

}  // namespace corvantis::trackers
