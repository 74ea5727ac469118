// The provider-independent records of the tracker layer: iterations and closed work items read for
// velocity, the plan an approved sprint plan becomes, and what a push reports back. Plain values,
// each with a JSON form (keys in the order listed); safe to copy and read from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/core/time.h"

namespace corvantis::trackers {

// Provider names, as bindings, results and the sync file spell them.
inline constexpr std::string_view kProviderAzureDevOps = "azure-devops";
inline constexpr std::string_view kProviderGitHubProjects = "github-projects";
inline constexpr std::string_view kProviderJira = "jira";
inline constexpr std::string_view kProviderLinear = "linear";
inline constexpr std::string_view kProviderNone = "none";

// The system's own kinds; each adapter maps them to the tracker's native types.
enum class WorkItemKind { Epic, Feature, Story };

std::string_view to_string(WorkItemKind kind);
// "epic", "feature" or "story" exactly; nullopt for anything else.
std::optional<WorkItemKind> parse_work_item_kind(std::string_view text);

// ISO 8601 date-times as trackers send them: "2026-01-05", "2026-01-05T10:00:00", with optional
// fraction and "Z" or "+hh:mm"/"-hh:mm" offset. A value without an offset is taken as UTC. nullopt
// when unparsable.
std::optional<core::SystemTime> parse_datetime(std::string_view text);

struct Iteration {
  std::string id;
  std::string path;
  std::string name;
  std::string state;  // "past", "current" or "future"
  std::optional<core::SystemTime> start_date;
  std::optional<core::SystemTime> finish_date;
};

struct WorkItem {
  std::string external_id;
  WorkItemKind kind = WorkItemKind::Story;
  std::string title;
  std::string state;
  std::optional<double> story_points;
  std::optional<std::string> iteration_id;
  std::optional<std::string> iteration_path;
  std::optional<core::SystemTime> closed_at;
};

struct VelocitySummary {
  bool available = false;
  std::optional<std::string> team;
  int window_sprints = 0;
  std::vector<double> samples;  // points completed per iteration, oldest first
  double mean_per_sprint = 0.0;
  std::optional<std::string> reason;
};

// The "no signal" answer: unavailable, nothing sampled, the request echoed, `reason` set.
VelocitySummary velocity_unavailable(const std::optional<std::string>& team, int window_sprints, std::string reason);

struct PushPlanItem {
  std::string local_id;
  WorkItemKind kind = WorkItemKind::Story;
  std::string title;
  std::string description;
  std::optional<std::string> parent_local_id;
  std::optional<double> story_points;
  std::optional<std::string> iteration_path;
  std::vector<std::string> tags;
};

struct PushPlan {
  std::vector<PushPlanItem> items;
  std::optional<std::string> area_path;
  std::optional<std::string> notes;
};

struct PushResultItem {
  std::string local_id;
  std::optional<std::string> external_id;
  std::optional<std::string> url;
  WorkItemKind kind = WorkItemKind::Story;
  bool skipped = false;
  std::optional<std::string> error;
};

struct PushResult {
  std::string provider;
  // One row per item the adapter attempted, failed ones included, in processing order.
  std::vector<PushResultItem> mappings;
  std::vector<PushResultItem> errors;  // the rows that carry an error, in processing order
  bool dry_run = false;

  // Records `row` in `mappings`, and in `errors` when it carries one.
  void add(PushResultItem row);
};

// JSON forms. Times are written as ISO 8601 in UTC ("+00:00"); absent optionals as null.
core::Json to_json(const Iteration& iteration);
core::Json to_json(const WorkItem& item);
core::Json to_json(const VelocitySummary& summary);
core::Json to_json(const PushPlanItem& item);
core::Json to_json(const PushPlan& plan);
core::Json to_json(const PushResultItem& row);
core::Json to_json(const PushResult& result);  // `mappings` as an object keyed by local id

// Readers of the same forms. Missing optional keys take their defaults; a missing required key, a
// value of the wrong type or an unknown kind throws TrackerError (400) naming the key.
Iteration iteration_from_json(const core::Json& value);
WorkItem work_item_from_json(const core::Json& value);
VelocitySummary velocity_from_json(const core::Json& value);
PushPlanItem push_plan_item_from_json(const core::Json& value);
PushPlan push_plan_from_json(const core::Json& value);
PushResultItem push_result_item_from_json(const core::Json& value);
PushResult push_result_from_json(const core::Json& value);

// Tags as a plan gives them: a list gives one tag per element (non-strings as their JSON text), a
// single string gives that one tag (none when blank), null or absent gives none.
std::vector<std::string> tags_from_json(const core::Json& value);

}  // namespace corvantis::trackers
