/*
 * Adapts an Azure DevOps project to the tracker interface. Settings come from the environment and
 * config, and every request goes through send, which checks configuration, builds an org/project
 * path and hands the call to the REST client. Reads run a WIQL query for ids and then batch-read
 * fields, and velocity chains list_iterations, list_closed_work_items and per-iteration sums.
 * Pushing sorts plan items epics first so parents get tracker ids before their children. Each item
 * is looked up by type, title and parent before it is created, so a repeated push reuses what it
 * made. The process setting selects both the work item type names and the state names.
 */
#include "corvantis/trackers/azure_devops_adapter.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"
#include "corvantis/http/request.h"

namespace corvantis::trackers {

namespace {

// Provider name used as the adapter name, as the REST label and in every health answer.
constexpr const char* kProvider = "azure-devops";
constexpr std::size_t kBatchLimit = 200;  // the service refuses larger batch reads
// Cap on closed stories read for velocity; compute_velocity passes it as the limit to
// list_closed_work_items.
constexpr int kVelocityItemLimit = 1000;

constexpr const char* kFieldTitle = "System.Title";
constexpr const char* kFieldState = "System.State";
constexpr const char* kFieldIterationPath = "System.IterationPath";
constexpr const char* kFieldClosedDate = "Microsoft.VSTS.Common.ClosedDate";
// Points field for the agile, scrum and cmmi processes; the basic process uses kEffort instead
// (see types()).
constexpr const char* kStoryPoints = "Microsoft.VSTS.Scheduling.StoryPoints";
constexpr const char* kEffort = "Microsoft.VSTS.Scheduling.Effort";

// Provider state names for the four plan tokens; set_state picks one member by token.
struct StateRow {
  const char* todo;
  const char* doing;
  const char* review;
  const char* done;
};

std::string azure_trimmed(std::string_view text) { return std::string(core::trim(text)); }

// Gives a trimmed, non-empty string from a JSON object config. A missing or non-object config, a
// missing key, a non-string value or a blank value all give nullopt, so callers fall back with
// value_or.
std::optional<std::string> azure_config_string(const std::optional<core::Json>& config, const char* key) {
  if (!config || !config->is_object()) return std::nullopt;
  auto it = config->find(key);
  if (it == config->end() || !it->is_string()) return std::nullopt;
  std::string value = azure_trimmed(it->get<std::string>());
  if (value.empty()) return std::nullopt;
  return value;
}

// Maps a process name to its state names. An unknown process falls back to the agile row instead
// of failing, unlike types(), which throws for it. Scrum maps both doing and review to Committed,
// and basic maps both to Doing.
const StateRow& azure_state_row(const std::string& process) {
  static const std::map<std::string, StateRow, std::less<>> rows = {
      {"agile", {"New", "Active", "Resolved", "Closed"}},
      {"scrum", {"New", "Committed", "Committed", "Done"}},
      {"cmmi", {"Proposed", "Active", "Resolved", "Closed"}},
      {"basic", {"To Do", "Doing", "Doing", "Done"}},
  };
  auto it = rows.find(process);
  return it == rows.end() ? rows.at("agile") : it->second;
}

std::optional<std::string> azure_state_for(const StateRow& row, const std::string& token) {
  if (token == "todo") return row.todo;
  if (token == "doing") return row.doing;
  if (token == "review") return row.review;
  if (token == "done") return row.done;
  return std::nullopt;
}

// WIQL string literal contents: a single quote is written twice.
std::string azure_wiql_literal(std::string_view text) { return core::replace_all(text, "'", "''"); }

// Formats a time as UTC with a trailing Z; the first second of the epoch gives
// 1970-01-01T00:00:00Z, 20 characters, well within the 32-byte buffer.
std::string azure_wiql_time(core::SystemTime time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Gives nullopt when the field is absent or is not a string, e.g. a numeric field or JSON null.
std::optional<std::string> azure_field_string(const core::Json& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts only an object with an integer id; query entries, batch entries and create and update
// answers are all checked through this.
std::optional<long long> azure_id_of(const core::Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("id");
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// Sort key for pushing: epics 0, features 1, stories 2, so parents are created before the items
// that link to them; any other value ranks last.
int azure_kind_rank(WorkItemKind kind) {
  switch (kind) {
    case WorkItemKind::Epic: return 0;
    case WorkItemKind::Feature: return 1;
    case WorkItemKind::Story: return 2;
  }
  return 3;
}

// Builds one JSON Patch add operation, the form the work item create and update calls take.
core::Json azure_add(std::string path, core::Json value) {
  return core::Json{{"op", "add"}, {"path", std::move(path)}, {"value", std::move(value)}};
}

}  // namespace

// Work item type names per kind plus the points field name for one process; of() falls back to the
// story type for any unlisted kind.
struct AzureDevOpsAdapter::ItemTypes {
  const char* epic;
  const char* feature;
  const char* story;
  const char* points_field;

  const char* of(WorkItemKind kind) const {
    switch (kind) {
      case WorkItemKind::Epic: return epic;
      case WorkItemKind::Feature: return feature;
      case WorkItemKind::Story: return story;
    }
    return story;
  }
};

// Environment values win over config for org and project, and the PAT is read from the environment
// only. Environment values are trimmed and a blank one counts as unset, so AZURE_DEVOPS_ORG set to
// spaces falls through to config.org. The process is lowercased with agile as default, and the
// area path defaults to the project name.
AzureDevOpsSettings azure_devops_settings_from(const std::optional<core::Json>& config,
                                               const EnvironmentGetter& environment) {
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    // An injected getter, when given, replaces the process environment entirely.
    std::optional<std::string> value = environment ? environment(name) : core::Env::get(name);
    if (!value) return std::nullopt;
    std::string trimmed = azure_trimmed(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  };
  AzureDevOpsSettings settings;
  settings.org = env("AZURE_DEVOPS_ORG").value_or(azure_config_string(config, "org").value_or(""));
  settings.project = env("AZURE_DEVOPS_PROJECT").value_or(azure_config_string(config, "project").value_or(""));
  settings.pat = env("AZURE_DEVOPS_PAT").value_or("");
  settings.process = core::to_lower(azure_config_string(config, "process").value_or("agile"));
  settings.area_path = azure_config_string(config, "area_path").value_or(settings.project);
  settings.default_team = azure_config_string(config, "default_team");
  return settings;
}

AzureDevOpsAdapter::AzureDevOpsAdapter(AzureDevOpsSettings settings, RestOptions options)
    : settings_(std::move(settings)), rest_(kProvider, settings_.pat, std::move(options)) {}

// Checks org, then project, then PAT, and names only the first one missing; an empty string means
// configured.
std::string AzureDevOpsAdapter::not_configured_reason() const {
  if (settings_.org.empty()) return "missing AZURE_DEVOPS_ORG / config.org";
  if (settings_.project.empty()) return "missing AZURE_DEVOPS_PROJECT / config.project";
  if (settings_.pat.empty()) return "missing AZURE_DEVOPS_PAT (stored secret)";
  return "";
}

void AzureDevOpsAdapter::require_configured(const std::string& prefix) const {
  std::string reason = not_configured_reason();
  // Status 412 marks a configuration gap; prefix lets callers add the provider name or leave it
  // off.
  if (!reason.empty()) throw TrackerError(prefix + reason, 412);
}

std::string AzureDevOpsAdapter::name() const { return kProvider; }

std::vector<std::string> AzureDevOpsAdapter::required_env_vars() const {
  return {"AZURE_DEVOPS_ORG", "AZURE_DEVOPS_PROJECT", "AZURE_DEVOPS_PAT"};
}

// Looks the process up on each call; an unknown process throws 400, so list_closed_work_items and
// a non-empty push fail before sending anything for it.
const AzureDevOpsAdapter::ItemTypes& AzureDevOpsAdapter::types() const {
  static const std::map<std::string, ItemTypes, std::less<>> table = {
      {"agile", {"Epic", "Feature", "User Story", kStoryPoints}},
      {"scrum", {"Epic", "Feature", "Product Backlog Item", kStoryPoints}},
      {"cmmi", {"Epic", "Feature", "Requirement", kStoryPoints}},
      {"basic", {"Epic", "Issue", "Issue", kEffort}},
  };
  auto it = table.find(settings_.process);
  if (it == table.end())
    throw TrackerError("azure-devops: unsupported process '" + settings_.process +
                           "'; expected one of ['agile', 'scrum', 'cmmi', 'basic']",
                       400);
  return it->second;
}

// Picks the explicit team as given, then the default team trimmed if it is not blank, then
// '<project> Team'.
std::string AzureDevOpsAdapter::team_segment(const std::optional<std::string>& team) const {
  std::string name;
  if (team && !team->empty()) {
    name = *team;
  } else if (settings_.default_team && !azure_trimmed(*settings_.default_team).empty()) {
    name = azure_trimmed(*settings_.default_team);
  } else {
    name = settings_.project + " Team";
  }
  // The whole name is one path segment: a slash in it must not reach another resource.
  return http::percent_encode(name);
}

core::Json AzureDevOpsAdapter::send(const std::string& method, const std::string& operation,
                                    const std::optional<core::Json>& body,
                                    std::vector<std::pair<std::string, std::string>> query,
                                    const std::string& content_type) const {
  // Fails with 412 before any network work when settings are incomplete.
  require_configured("azure-devops: ");
  RestCall call;
  call.method = method;
  // Org and project are path-encoded separately; operation is appended as given, so callers encode
  // its parts themselves (see team_segment and create_item).
  call.path = "/" + encode_path(settings_.org) + "/" + encode_path(settings_.project) + "/" + operation;
  call.query = std::move(query);
  call.body = body;
  call.content_type = content_type;
  // Only the bare operation, without org, project or query, labels this call in messages.
  call.shown = operation;
  return rest_.send(call);
}

core::Json AzureDevOpsAdapter::wiql(const std::string& query) const {
  // Dates with a time part are refused unless the query asks for time precision.
  return send("POST", "_apis/wit/wiql", core::Json{{"query", query}}, {{"timePrecision", "true"}});
}

// Keeps only entries with integer ids, in the service's order; an answer without a workItems array
// gives no ids rather than an error.
std::vector<long long> AzureDevOpsAdapter::query_ids(const std::string& query) const {
  core::Json answer = wiql(query);
  std::vector<long long> ids;
  if (!answer.is_object() || !answer.contains("workItems") || !answer["workItems"].is_array()) return ids;
  for (const auto& entry : answer["workItems"])
    if (auto id = azure_id_of(entry)) ids.push_back(*id);
  return ids;
}

std::vector<core::Json> AzureDevOpsAdapter::read_batch(const std::vector<long long>& ids,
                                                       const std::vector<std::string>& fields) const {
  std::vector<core::Json> entries;
  // Reads in chunks of kBatchLimit: 450 ids make three calls, for positions 0-199, 200-399 and
  // 400-449.
  for (std::size_t start = 0; start < ids.size(); start += kBatchLimit) {
    const std::size_t end = std::min(ids.size(), start + kBatchLimit);
    std::vector<long long> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end));
    core::Json answer = send("POST", "_apis/wit/workitemsbatch", core::Json{{"ids", chunk}, {"fields", fields}});
    std::map<long long, core::Json> by_id;
    if (answer.is_object() && answer.contains("value") && answer["value"].is_array())
      for (auto& entry : answer["value"])
        if (auto id = azure_id_of(entry)) by_id.emplace(*id, std::move(entry));
    // The answer's order is the service's; keep the order the ids were asked in.
    for (long long id : chunk) {
      auto it = by_id.find(id);
      if (it != by_id.end()) entries.push_back(std::move(it->second));
    }
  }
  return entries;
}

// Reports a configuration gap without sending anything, then probes the work item types endpoint;
// a TrackerError becomes available false with its message and status instead of being thrown.
core::Json AzureDevOpsAdapter::health() {
  std::string reason = not_configured_reason();
  if (!reason.empty()) return core::Json{{"available", false}, {"provider", kProvider}, {"reason", reason}};
  try {
    send("GET", "_apis/wit/workitemtypes", std::nullopt);
  } catch (const TrackerError& e) {
    return core::Json{{"available", false}, {"provider", kProvider}, {"reason", e.what()}, {"status_code", e.status_code()}};
  }
  return core::Json{{"available", true},
                    {"provider", kProvider},
                    {"org", settings_.org},
                    {"project", settings_.project},
                    {"process", settings_.process}};
}

// Parses the team's iterations leniently: non-object entries are skipped and missing strings
// become empty.
std::vector<Iteration> AzureDevOpsAdapter::list_iterations(const std::optional<std::string>& team) {
  core::Json answer = send("GET", team_segment(team) + "/_apis/work/teamsettings/iterations", std::nullopt);
  std::vector<Iteration> iterations;
  if (!answer.is_object() || !answer.contains("value") || !answer["value"].is_array()) return iterations;
  auto text = [](const core::Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& entry : answer["value"]) {
    if (!entry.is_object()) continue;
    Iteration iteration;
    iteration.id = text(entry, "id");
    iteration.path = text(entry, "path");
    iteration.name = text(entry, "name");
    const core::Json attributes = entry.contains("attributes") && entry["attributes"].is_object() ? entry["attributes"] : core::Json::object();
    std::string frame = core::to_lower(text(attributes, "timeFrame"));
    // Any timeFrame other than past or current, including a missing one, counts as future, so such
    // iterations never enter velocity.
    iteration.state = (frame == "past" || frame == "current") ? frame : "future";
    iteration.start_date = parse_datetime(text(attributes, "startDate"));
    iteration.finish_date = parse_datetime(text(attributes, "finishDate"));
    iterations.push_back(std::move(iteration));
  }
  return iterations;
}

// Finds ids by WIQL, newest closed first, trims them to limit, batch-reads their fields and
// attaches iteration ids matched by iteration path.
std::vector<WorkItem> AzureDevOpsAdapter::list_closed_work_items(core::SystemTime since, WorkItemKind kind, int limit) {
  const ItemTypes& types = this->types();
  const std::string type = types.of(kind);
  // The type name is escaped as a WIQL literal; states are matched by a fixed list of names, not
  // by the process's own state row.
  const std::string query =
      "SELECT [System.Id] FROM WorkItems WHERE [System.TeamProject] = @project AND [System.WorkItemType] = '" +
      azure_wiql_literal(type) +
      "' AND ([System.State] = 'Closed' OR [System.State] = 'Done' OR [System.State] = 'Resolved' OR "
      "[System.State] = 'Removed') AND [Microsoft.VSTS.Common.ClosedDate] >= '" +
      azure_wiql_time(since) + "' ORDER BY [Microsoft.VSTS.Common.ClosedDate] DESC";
  std::vector<long long> ids = query_ids(query);
  // A negative limit counts as zero. With limit 1000 and 1500 matches, the 1000 most recently
  // closed remain because of the DESC ordering.
  if (ids.size() > static_cast<std::size_t>(std::max(limit, 0))) ids.resize(static_cast<std::size_t>(std::max(limit, 0)));
  if (ids.empty()) return {};

  std::vector<core::Json> entries =
      read_batch(ids, {kFieldTitle, kFieldState, types.points_field, kFieldIterationPath, kFieldClosedDate});
  std::map<std::string, std::string> iteration_ids;
  try {
    // Iteration ids come from the default team's list (team nullopt); for a repeated path emplace
    // keeps the first id, and a path with no match leaves iteration_id unset.
    for (const auto& iteration : list_iterations(std::nullopt)) iteration_ids.emplace(iteration.path, iteration.id);
  } catch (const TrackerError&) {
    // Without the default team's iterations the items simply carry no iteration id.
  }

  std::vector<WorkItem> items;
  for (const auto& entry : entries) {
    const core::Json fields = entry.contains("fields") && entry["fields"].is_object() ? entry["fields"] : core::Json::object();
    WorkItem item;
    // Dereferencing holds because read_batch keeps only entries that have an integer id.
    item.external_id = std::to_string(*azure_id_of(entry));
    item.kind = kind;
    item.title = azure_field_string(fields, kFieldTitle).value_or("");
    item.state = azure_field_string(fields, kFieldState).value_or("");
    auto points = fields.find(types.points_field);
    // Points come from the process's points field when numeric; integers and floats both read as
    // double.
    if (points != fields.end() && points->is_number()) item.story_points = points->get<double>();
    auto path = azure_field_string(fields, kFieldIterationPath);
    if (path && !path->empty()) {
      item.iteration_path = path;
      auto it = iteration_ids.find(*path);
      if (it != iteration_ids.end()) item.iteration_id = it->second;
    }
    // closed_at stays unset when the date field is missing or not a string.
    if (auto closed = azure_field_string(fields, kFieldClosedDate)) item.closed_at = parse_datetime(*closed);
    items.push_back(std::move(item));
  }
  return items;
}

// Every failure path returns an unavailable summary instead of throwing. The window is the last
// window_sprints past iterations by finish date, and closed stories are counted against them by
// iteration id.
VelocitySummary AzureDevOpsAdapter::compute_velocity(const std::optional<std::string>& team, int window_sprints) {
  std::string reason = not_configured_reason();
  if (!reason.empty()) return velocity_unavailable(team, window_sprints, reason);
  if (window_sprints <= 0) return velocity_unavailable(team, window_sprints, "window_sprints must be at least 1");

  std::vector<Iteration> past;
  try {
    for (auto& iteration : list_iterations(team))
      if (iteration.state == "past") past.push_back(std::move(iteration));
  } catch (const TrackerError& e) {
    return velocity_unavailable(team, window_sprints, e.what());
  }
  std::stable_sort(past.begin(), past.end(), [](const Iteration& a, const Iteration& b) {
    // Iterations without a finish date sort before dated ones, so trimming to the window drops
    // them first; two undated ones compare equal and keep their order.
    if (!a.finish_date || !b.finish_date) return !a.finish_date && b.finish_date;
    return *a.finish_date < *b.finish_date;
  });
  if (past.size() > static_cast<std::size_t>(window_sprints))
    past.erase(past.begin(), past.end() - window_sprints);
  if (past.empty()) return velocity_unavailable(team, window_sprints, "no past iterations on record");

  std::optional<core::SystemTime> since;
  for (const auto& iteration : past)
    if (iteration.start_date && (!since || *iteration.start_date < *since)) since = iteration.start_date;
  if (!since) since = core::now() - std::chrono::hours(24 * 180);

  std::vector<WorkItem> closed;
  try {
    closed = list_closed_work_items(*since, WorkItemKind::Story, kVelocityItemLimit);
  } catch (const TrackerError& e) {
    return velocity_unavailable(team, window_sprints, e.what());
  }

  std::map<std::string, double> sums;
  // Each window iteration starts at zero so a sprint with no closed stories still counts as a
  // sample; items in iterations outside the window are ignored, and items without points add 0.
  for (const auto& iteration : past) sums.emplace(iteration.id, 0.0);
  for (const auto& item : closed) {
    if (!item.iteration_id) continue;
    auto it = sums.find(*item.iteration_id);
    if (it != sums.end()) it->second += item.story_points.value_or(0.0);
  }
  VelocitySummary summary;
  summary.available = true;
  summary.team = team;
  summary.window_sprints = window_sprints;
  for (const auto& iteration : past) summary.samples.push_back(sums[iteration.id]);
  double total = 0.0;
  for (double sample : summary.samples) total += sample;
  // past is non-empty here, so the division is defined: samples 8, 12 and 10 give a mean of 10.
  summary.mean_per_sprint = total / static_cast<double>(summary.samples.size());
  return summary;
}

// Gives the lowest id with this exact type and title, both escaped as WIQL literals, and under
// this parent when one is given; without a parent, items under any parent match.
std::optional<long long> AzureDevOpsAdapter::find_existing(const std::string& type, const std::string& title,
                                                           std::optional<long long> parent) const {
  std::string query = "SELECT [System.Id] FROM WorkItems WHERE [System.TeamProject] = @project AND "
                      "[System.WorkItemType] = '" +
                      azure_wiql_literal(type) + "' AND [System.Title] = '" + azure_wiql_literal(title) + "' ";
  if (parent) query += "AND [System.Parent] = " + std::to_string(*parent) + " ";
  query += "ORDER BY [System.Id] ASC";
  std::vector<long long> ids = query_ids(query);
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

long long AzureDevOpsAdapter::create_item(const PushPlanItem& item, const std::string& type,
                                          std::optional<long long> parent) const {
  const ItemTypes& types = this->types();
  // Builds the JSON Patch for a create; with_iteration false leaves the iteration path out for the
  // retry below.
  auto document = [&](bool with_iteration) {
    core::Json ops = core::Json::array();
    ops.push_back(azure_add("/fields/System.Title", item.title));
    if (!item.description.empty()) ops.push_back(azure_add("/fields/System.Description", item.description));
    if (item.story_points) ops.push_back(azure_add(std::string("/fields/") + types.points_field, *item.story_points));
    // An item with an iteration path gets no area path written; only items without one get
    // settings_.area_path.
    if (item.iteration_path) {
      if (with_iteration) ops.push_back(azure_add("/fields/System.IterationPath", *item.iteration_path));
    } else if (!settings_.area_path.empty()) {
      ops.push_back(azure_add("/fields/System.AreaPath", settings_.area_path));
    }
    if (!item.tags.empty()) ops.push_back(azure_add("/fields/System.Tags", core::join(item.tags, "; ")));
    if (parent)
      ops.push_back(azure_add("/relations/-", core::Json{{"rel", "System.LinkTypes.Hierarchy-Reverse"},
                                                         {"url", rest_.base() + "/" + encode_path(settings_.org) +
                                                                     "/_apis/wit/workItems/" + std::to_string(*parent)},
                                                         {"attributes", {{"comment", "parent set by Corvantis push"}}}}));
    return ops;
  };
  // The type goes into the path after $ and is percent-encoded because type names such as 'User
  // Story' contain spaces.
  const std::string operation = "_apis/wit/workitems/$" + http::percent_encode(type);
  const char* patch = "application/json-patch+json";
  core::Json answer;
  try {
    answer = send("POST", operation, document(true), {}, patch);
  } catch (const RestTransportError&) {
    throw;
  } catch (const TrackerError& e) {
    // The service does not know the iteration path: the item goes to the default iteration instead.
    if (!item.iteration_path || std::string_view(e.what()).find("TF401347") == std::string_view::npos) throw;
    answer = send("POST", operation, document(false), {}, patch);
  }
  auto id = azure_id_of(answer);
  // A create answer without an integer id becomes a 502 carrying the raw answer.
  if (!id) throw TrackerError("azure-devops: unexpected create response: " + core::dump_json(answer), 502);
  return *id;
}

std::string AzureDevOpsAdapter::work_item_link(long long id) const {
  return rest_.base() + "/" + settings_.org + "/" + settings_.project + "/_workitems/edit/" + std::to_string(id);
}

// Pushes in kind order and records each item's tracker id under its local id so later children can
// find their parent. Per-item errors land in that item's row and the loop carries on.
PushResult AzureDevOpsAdapter::push_plan(const PushPlan& plan, bool dry_run) {
  require_configured("");
  // Checks the process up front, so an unsupported one throws for the whole push instead of
  // failing each item.
  if (!plan.items.empty()) types();

  std::vector<const PushPlanItem*> ordered;
  for (const auto& item : plan.items) ordered.push_back(&item);
  std::stable_sort(ordered.begin(), ordered.end(), [](const PushPlanItem* a, const PushPlanItem* b) {
    return azure_kind_rank(a->kind) < azure_kind_rank(b->kind);
  });

  PushResult result;
  result.provider = kProvider;
  result.dry_run = dry_run;
  // Tracker id of every item resolved so far; nullopt for items a dry run would have resolved.
  std::map<std::string, std::optional<long long>> resolved;
  for (const PushPlanItem* item : ordered) {
    const std::string type = types().of(item->kind);
    PushResultItem row;
    row.local_id = item->local_id;
    row.kind = item->kind;

    std::optional<long long> parent;
    if (item->parent_local_id) {
      // A parent must sort earlier and have been resolved; one that failed or that sorts later is
      // absent here, so its child is reported as not found.
      auto it = resolved.find(*item->parent_local_id);
      if (it == resolved.end()) {
        row.error = "parent '" + *item->parent_local_id + "' not found in plan";
        result.add(std::move(row));
        continue;
      }
      parent = it->second;
    }
    // A dry run sends no requests and records the item as resolved without an id, so its children
    // also pass the parent check.
    if (dry_run) {
      resolved[item->local_id] = std::nullopt;
      result.add(std::move(row));
      continue;
    }

    try {
      // Looks first so a repeated push reuses the item it made before; row.skipped marks such
      // reuse.
      std::optional<long long> id = find_existing(type, item->title, parent);
      row.skipped = id.has_value();
      if (!id) {
        try {
          id = create_item(*item, type, parent);
        } catch (const RestTransportError& e) {
          // The create may have happened although its answer was lost: sending it again could make a
          // second item, so look for it first.
          if (!e.may_have_arrived()) throw;
          // Errors from this second lookup are ignored, so the original transport error is the one
          // reported when nothing is found.
          try {
            id = find_existing(type, item->title, parent);
          } catch (const TrackerError&) {
          }
          if (!id) throw;
        }
      }
      row.external_id = std::to_string(*id);
      row.url = work_item_link(*id);
      resolved[item->local_id] = id;
    } catch (const TrackerError& e) {
      // A failure after the lookup clears skipped so the row reports only the error.
      row.skipped = false;
      row.error = e.what();
    }
    result.add(std::move(row));
  }
  return result;
}

// Gives the project's board link, ignoring the repository argument; nullopt when configuration is
// incomplete.
std::optional<std::string> AzureDevOpsAdapter::link_to_repo(const std::string&) {
  if (!not_configured_reason().empty()) return std::nullopt;
  return rest_.base() + "/" + settings_.org + "/" + settings_.project + "/_boards/board";
}

core::Json AzureDevOpsAdapter::set_state(const std::string& external_id, const std::string& state,
                                         const std::optional<std::string>& comment) {
  // The token is trimmed and lowercased, so ' Done ' becomes done, which the agile process maps to
  // Closed.
  const std::string token = core::to_lower(core::trim(state));
  auto target = azure_state_for(azure_state_row(settings_.process), token);
  // The token is checked before configuration, so an unknown token is a 400 even when settings are
  // missing.
  if (!target)
    throw TrackerError("azure-devops: unknown state token '" + token +
                           "'; expected one of ['doing', 'done', 'review', 'todo']",
                       400);
  require_configured("");
  // The id goes into the request path as it is, so anything but a decimal number is refused; the
  // message shows only a shortened, UTF-8-cleaned form of it.
  if (!is_decimal_id(external_id))
    throw TrackerError("azure-devops: work item id '" + core::utf8_prefix(core::utf8_replace(external_id), 64) +
                           "' is not a decimal number",
                       400);

  const std::string operation = "_apis/wit/workitems/" + external_id;
  // Reads only the state field first, so an item already in the target state gets no update and no
  // history entry.
  core::Json current = send("GET", operation, std::nullopt, {{"fields", kFieldState}});
  std::optional<std::string> now;
  if (current.is_object() && current.contains("fields") && current["fields"].is_object())
    now = azure_field_string(current["fields"], kFieldState);
  core::Json answer{{"ok", true}, {"external_id", external_id}, {"state", token}, {"provider_state", *target}};
  // A missing or non-string state leaves now empty, which never equals the target, so the update
  // is sent.
  if (now == *target) {
    answer["changed"] = false;
    return answer;
  }
  core::Json ops = core::Json::array({azure_add("/fields/System.State", *target)});
  // The comment goes into the history field in the same patch as the state change.
  if (comment && !comment->empty()) ops.push_back(azure_add("/fields/System.History", *comment));
  core::Json updated = send("PATCH", operation, ops, {}, "application/json-patch+json");
  // An update answer without an integer id is treated as a failed update with status 502.
  if (!azure_id_of(updated))
    throw TrackerError("azure-devops: unexpected set_state response: " + core::dump_json(updated), 502);
  answer["changed"] = true;
  return answer;
}

// Builds an adapter from config through azure_devops_settings_from.
std::shared_ptr<TrackerAdapter> make_azure_devops_tracker(const std::optional<core::Json>& config) {
  return std::make_shared<AzureDevOpsAdapter>(azure_devops_settings_from(config));
}

}  // namespace corvantis::trackers
