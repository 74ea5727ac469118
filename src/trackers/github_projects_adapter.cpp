/*
 * Adapts a GitHub Projects board and its repository's issues to the tracker interface. The board's
 * ids, fields and iterations are fetched once by GraphQL and cached, and iterations, closed items
 * and velocity are all read through it. A push runs a PushRun: it scans the board's items, then
 * for each plan item finds or writes an issue identified by a hidden marker in its body. It adds
 * the issue to the board if needed and writes points and iteration only when they may differ.
 * State changes set the board's status field by option name.
 */
#include "corvantis/trackers/github_projects_adapter.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <map>
#include <set>
#include <typeinfo>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::trackers {

// Cached description of the project board: its node id and the ids of the status, iteration and
// points fields found by configured name, each unset when the board lacks it.
struct GitHubProjectsAdapter::Board {
  struct Option {
    std::string id;
    std::string name;
  };
  struct BoardIteration {
    std::string id;
    std::string title;
    std::string start_date;
    // Length in days; 0 when missing or unparseable, in which case no finish date is derived.
    long long duration = 0;
    bool completed = false;
  };
  std::string id;
  std::string title;
  std::string owner_login;
  std::optional<std::string> status_id;
  std::vector<Option> status_options;
  std::optional<std::string> iteration_id;
  std::vector<BoardIteration> iterations;  // not completed first, then completed
  std::optional<std::string> points_id;
};

namespace ghp {
namespace {

using core::Json;
using Board = GitHubProjectsAdapter::Board;

constexpr std::string_view kProvider = "github-projects";
constexpr std::string_view kWebHost = "https://github.com";
constexpr std::string_view kMarkerPrefix = "<!-- corvantis:plan-id=";
constexpr std::string_view kMarkerSuffix = " -->";
// Cap on 100-item pages walked over the board, so a walk sees at most 500 items.
constexpr int kBoardPages = 5;
// Upper bound on pages of recent issues listed per push.
constexpr int kRecentIssuePages = 10;

// The same selection is repeated for Organization and User because the owner login can name
// either; only the first 50 fields are read.
constexpr const char* kBoardQuery = R"(query($login: String!, $number: Int!) {
  repositoryOwner(login: $login) {
    __typename
    ... on Organization { projectV2(number: $number) { id title fields(first: 50) { nodes { __typename
      ... on ProjectV2FieldCommon { id name dataType }
      ... on ProjectV2SingleSelectField { id name dataType options { id name } }
      ... on ProjectV2IterationField { id name dataType configuration {
        iterations { id title startDate duration } completedIterations { id title startDate duration } } } } } } }
    ... on User { projectV2(number: $number) { id title fields(first: 50) { nodes { __typename
      ... on ProjectV2FieldCommon { id name dataType }
      ... on ProjectV2SingleSelectField { id name dataType options { id name } }
      ... on ProjectV2IterationField { id name dataType configuration {
        iterations { id title startDate duration } completedIterations { id title startDate duration } } } } } } }
  }
})";

// Reads 100 items per page, with at most 10 labels and 30 field values per item.
constexpr const char* kItemsQuery = R"(query($id: ID!, $cursor: String) {
  node(id: $id) { ... on ProjectV2 { items(first: 100, after: $cursor) {
    pageInfo { endCursor hasNextPage }
    nodes { id
      content { __typename ... on Issue { number title state url closedAt labels(first: 10) { nodes { name } } } }
      fieldValues(first: 30) { nodes { __typename
        ... on ProjectV2ItemFieldSingleSelectValue { name field { ... on ProjectV2FieldCommon { name } } }
        ... on ProjectV2ItemFieldNumberValue { number field { ... on ProjectV2FieldCommon { name } } }
        ... on ProjectV2ItemFieldIterationValue { iterationId title field { ... on ProjectV2FieldCommon { name } } } } } } } } }
})";

constexpr const char* kIssueItemsQuery = R"(query($owner: String!, $name: String!, $number: Int!) {
  repository(owner: $owner, name: $name) { issue(number: $number) { projectItems(first: 50) { nodes { id project { id } } } } }
})";

constexpr const char* kAddItemMutation = R"(mutation($project: ID!, $content: ID!) {
  addProjectV2ItemById(input: {projectId: $project, contentId: $content}) { item { id } }
})";

constexpr const char* kSetFieldMutation = R"(mutation($project: ID!, $item: ID!, $field: ID!, $value: ProjectV2FieldValue!) {
  updateProjectV2ItemFieldValue(input: {projectId: $project, itemId: $item, fieldId: $field, value: $value}) { projectV2Item { id } }
})";

// Gives an empty string for non-objects, missing keys and non-string values, so callers compare
// without checks.
std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives a shared static null for anything absent, so lookups chain through missing levels without
// throwing, e.g. member(member(data, "node"), "items").
const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

const Json& nodes_of(const Json& connection) {
  static const Json kEmpty = Json::array();
  const Json& nodes = member(connection, "nodes");
  return nodes.is_array() ? nodes : kEmpty;
}

// Accepts integers, finite floats truncated (3.9 gives 3) and whole trimmed decimal strings (' 12
// ' gives 12, '12abc' gives nullopt).
std::optional<long long> integer_of(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float() && std::isfinite(value.get<double>())) return static_cast<long long>(value.get<double>());
  if (value.is_string()) {
    std::string_view text = core::trim(value.get_ref<const std::string&>());
    long long out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return out;
  }
  return std::nullopt;
}

// Removes trailing bytes up to and including space, so tabs, newlines and other control characters
// go too.
std::string rstrip(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return std::string(text);
}

std::string kind_label(WorkItemKind kind) { return "cv:" + std::string(to_string(kind)); }

// Readable type name for unexpected exceptions; falls back to the raw name when demangling fails,
// and frees the buffer in both cases.
std::string type_name(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  return name;
}

// An issue as the REST answers (create, update, list, search) give it.
struct Issue {
  long long number = 0;
  std::string node_id;
  std::string html_url;
  std::string title;
  std::string body;
  std::set<std::string> labels;
};

// Needs only a number; labels may be plain strings or objects with a name, and both forms are
// taken.
std::optional<Issue> issue_from(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto number = integer_of(member(value, "number"));
  if (!number) return std::nullopt;
  Issue issue{*number, text_of(value, "node_id"), text_of(value, "html_url"), text_of(value, "title"), text_of(value, "body")};
  for (const auto& label : member(value, "labels").is_array() ? member(value, "labels") : Json::array()) {
    if (label.is_string()) issue.labels.insert(label.get<std::string>());
    else if (!text_of(label, "name").empty()) issue.labels.insert(text_of(label, "name"));
  }
  return issue;
}

// Every plan marker in `body`, byte for byte.
std::vector<std::string> markers_in(std::string_view body) {
  std::vector<std::string> found;
  constexpr std::size_t kHexLength = 16;
  for (std::size_t at = body.find(kMarkerPrefix); at != std::string_view::npos; at = body.find(kMarkerPrefix, at + 1)) {
    std::string_view rest = body.substr(at + kMarkerPrefix.size());
    if (rest.size() < kHexLength + kMarkerSuffix.size()) break;
    std::string_view hex = rest.substr(0, kHexLength);
    bool valid = std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (valid && rest.substr(kHexLength, kMarkerSuffix.size()) == kMarkerSuffix)
      found.push_back(std::string(body.substr(at, kMarkerPrefix.size() + kHexLength + kMarkerSuffix.size())));
  }
  return found;
}

// Where an issue stands on the board, as far as a push needs to know.
struct BoardItem {
  std::string id;
  std::optional<double> points;
  std::optional<std::string> iteration_id;
};

// One page of board items (operation 2): its nodes and the next cursor, empty when it was the last.
std::pair<Json, std::string> items_page(const GitHubRest& rest, const std::string& board_id, const std::string& cursor) {
  Json variables{{"id", board_id}};
  if (!cursor.empty()) variables["cursor"] = cursor;
  Json data = rest.graphql(kItemsQuery, variables);
  const Json& items = member(member(data, "node"), "items");
  const Json& page = member(items, "pageInfo");
  // endCursor is kept only when hasNextPage is true, so an empty cursor marks the last page.
  std::string next = member(page, "hasNextPage") == true ? text_of(page, "endCursor") : std::string();
  return {nodes_of(items), next};
}

// Walks at most kBoardPages pages of board items; true when the board ended within them.
template <typename Visit>
bool for_each_board_item(const GitHubRest& rest, const std::string& board_id, Visit visit) {
  std::string cursor;
  for (int page = 0; page < kBoardPages; ++page) {
    auto [nodes, next] = items_page(rest, board_id, cursor);
    for (const auto& node : nodes)
      if (!visit(node)) return true;
    if (next.empty()) return true;
    cursor = std::move(next);
  }
  return false;
}

struct FieldValues {
  std::optional<std::string> status;
  std::optional<double> points;
  std::optional<std::string> iteration_id;
  std::optional<std::string> iteration_title;
};

// Takes the first value of each configured field, matched by field name and value type; later
// values for the same field are ignored, and a non-numeric number value is skipped.
FieldValues field_values(const Json& node, const GitHubProjectsSettings& settings) {
  FieldValues values;
  for (const auto& value : nodes_of(member(node, "fieldValues"))) {
    const std::string field = text_of(member(value, "field"), "name");
    const std::string type = text_of(value, "__typename");
    if (type == "ProjectV2ItemFieldSingleSelectValue" && field == settings.status_field && !values.status) {
      values.status = text_of(value, "name");
    } else if (type == "ProjectV2ItemFieldNumberValue" && field == settings.points_field && !values.points &&
               member(value, "number").is_number()) {
      values.points = member(value, "number").get<double>();
    } else if (type == "ProjectV2ItemFieldIterationValue" && field == settings.iteration_field && !values.iteration_id) {
      values.iteration_id = text_of(value, "iterationId");
      values.iteration_title = text_of(value, "title");
    }
  }
  return values;
}

// Gives nullopt unless the node is an issue with the kind's label, a status in
// closed_status_values and a close time at or after since. Stories need no label; other kinds need
// a label equal, after lowercasing, to cv:<kind>.
std::optional<WorkItem> closed_item(const Json& node, WorkItemKind kind, core::SystemTime since,
                                    const GitHubProjectsSettings& settings) {
  const Json& content = member(node, "content");
  if (text_of(content, "__typename") != "Issue") return std::nullopt;
  if (kind != WorkItemKind::Story) {
    bool labelled = false;
    for (const auto& label : nodes_of(member(content, "labels")))
      labelled = labelled || core::to_lower(text_of(label, "name")) == kind_label(kind);
    if (!labelled) return std::nullopt;
  }
  FieldValues values = field_values(node, settings);
  const auto& closed = settings.closed_status_values;
  if (!values.status || std::find(closed.begin(), closed.end(), *values.status) == closed.end()) return std::nullopt;
  std::string closed_at = text_of(content, "closedAt");
  // A trailing Z is dropped before parsing; an item with no parseable close time is left out.
  if (!closed_at.empty() && closed_at.back() == 'Z') closed_at.pop_back();
  auto closed_time = parse_datetime(closed_at);
  if (!closed_time || *closed_time < since) return std::nullopt;
  auto number = integer_of(member(content, "number"));
  WorkItem item;
  item.external_id = number ? std::to_string(*number) : std::string();
  item.kind = kind;
  item.title = text_of(content, "title");
  // The state prefers the board status, then the issue's own state, then 'Done'.
  item.state = !values.status->empty() ? *values.status : !text_of(content, "state").empty() ? text_of(content, "state") : "Done";
  item.story_points = values.points;
  item.iteration_id = values.iteration_id;
  item.iteration_path = values.iteration_title;
  item.closed_at = closed_time;
  return item;
}

// Derives iteration state at now: completed iterations and those without a start stay past; others
// are current while now lies between start and finish, future if they start later, and past
// otherwise.
std::vector<Iteration> iterations_of(const Board& board, core::SystemTime now) {
  std::vector<Iteration> out;
  for (const auto& source : board.iterations) {
    Iteration iteration{source.id, source.title, source.title, "past"};
    // Only the first 10 characters of startDate are parsed, the date part of a longer timestamp.
    iteration.start_date = parse_datetime(std::string_view(source.start_date).substr(0, 10));
    if (iteration.start_date && source.duration > 0)
      iteration.finish_date = *iteration.start_date + std::chrono::hours(24 * source.duration);
    if (!source.completed && iteration.start_date) {
      if (iteration.finish_date && *iteration.start_date <= now && now <= *iteration.finish_date)
        iteration.state = "current";
      else if (*iteration.start_date > now)
        iteration.state = "future";
    }
    out.push_back(std::move(iteration));
  }
  return out;
}

// Throws 404 when the owner has no such project. Each field role takes the first field whose name
// and kind match: status needs a single-select field, iteration an iteration field, points a
// NUMBER data type.
Board board_from(const Json& data, const GitHubProjectsSettings& settings) {
  const Json& project = member(member(data, "repositoryOwner"), "projectV2");
  if (!project.is_object())
    throw TrackerError("github-projects: project #" + std::to_string(settings.project_number) + " not found under '" +
                           settings.owner + "'",
                       404);
  Board board;
  board.id = text_of(project, "id");
  board.title = text_of(project, "title");
  board.owner_login = settings.owner;
  for (const auto& field : nodes_of(member(project, "fields"))) {
    const std::string name = text_of(field, "name");
    const std::string type = text_of(field, "__typename");
    if (!board.status_id && name == settings.status_field && type == "ProjectV2SingleSelectField") {
      board.status_id = text_of(field, "id");
      for (const auto& option : member(field, "options").is_array() ? member(field, "options") : Json::array())
        board.status_options.push_back({text_of(option, "id"), text_of(option, "name")});
    } else if (!board.iteration_id && name == settings.iteration_field && type == "ProjectV2IterationField") {
      board.iteration_id = text_of(field, "id");
      const Json& configuration = member(field, "configuration");
      // Open iterations are stored before completed ones, each tagged so iterations_of treats
      // completed ones as past.
      for (bool completed : {false, true}) {
        const Json& list = member(configuration, completed ? "completedIterations" : "iterations");
        for (const auto& entry : list.is_array() ? list : Json::array())
          board.iterations.push_back({text_of(entry, "id"), text_of(entry, "title"), text_of(entry, "startDate"),
                                      integer_of(member(entry, "duration")).value_or(0), completed});
      }
    } else if (!board.points_id && name == settings.points_field && text_of(field, "dataType") == "NUMBER") {
      board.points_id = text_of(field, "id");
    }
  }
  return board;
}

// The whole owner/name string goes through encode_path.
std::string repo_path(const GitHubProjectsSettings& settings) { return "/repos/" + encode_path(settings.repo); }

// One push: the issues already carrying each marker (lowest number first), the board items already
// seen, and the issues resolved so far for parent links.
class PushRun {
 public:
  // Holds references only; rest, settings, board and plan must outlive the run.
  PushRun(const GitHubRest& rest, const GitHubProjectsSettings& settings, const Board& board, const PushPlan& plan)
      : rest_(rest), settings_(settings), board_(board), plan_(plan) {}

  // Best effort: knowing the board's items saves the add and the field writes that would change
  // nothing. Without it every issue is added and its fields written, as on a board never seen.
  void scan_board() {
    try {
      // board_complete_ is true only when the scan reached the board's end within the page cap.
      board_complete_ = for_each_board_item(rest_, board_.id, [&](const Json& node) {
        auto number = integer_of(member(member(node, "content"), "number"));
        if (text_of(member(node, "content"), "__typename") == "Issue" && number) {
          FieldValues values = field_values(node, settings_);
          board_items_[*number] = BoardItem{text_of(node, "id"), values.points, values.iteration_id};
        }
        return true;
      });
    } catch (const TrackerError&) {
      // A failed scan forgets any partial result, so every item is added and written as on an
      // unseen board.
      board_items_.clear();
      board_complete_ = false;
    }
  }

  // Any exception becomes the row's error, so one item's failure does not stop the push; a
  // successful item's issue number is recorded for its children's Parent lines.
  PushResultItem push(const PushPlanItem& item) {
    PushResultItem row{item.local_id, std::nullopt, std::nullopt, item.kind};
    try {
      push_item(item, row);
    } catch (const TrackerError& e) {
      row.error = e.what();
    } catch (const std::exception& e) {
      row.error = "unexpected error: " + type_name(e) + ": " + e.what();
    }
    if (!row.error && row.external_id) resolved_[item.local_id] = std::stoll(*row.external_id);
    return row;
  }

 private:
  // Enough pages to hold a plan's worth of issues pushed a moment ago, and one more to see the end of
  // a repository that holds little else.
  static int recent_pages_for(std::size_t items) {
    // One page per 100 items plus one, kept within 1 and kRecentIssuePages: 150 items give 3
    // pages, 0 items 1, 2000 items 10.
    return static_cast<int>(std::clamp<std::size_t>((items + 99) / 100 + 1, 1, kRecentIssuePages));
  }

  // The repository's newest issues do not lag behind like the search index does: a re-push right
  // after a push (or an item repeated within one push) finds its issue here. True when the listing
  // reached the repository's oldest issue.
  bool load_recent_issues(int pages) {
    // Lists issues newest first; pull requests, which this listing also returns, are skipped. A
    // page shorter than 100 means the oldest issue was reached.
    for (int page = 1; page <= pages; ++page) {
      RestCall call{"GET", repo_path(settings_) + "/issues",
                    {{"state", "all"}, {"sort", "created"}, {"direction", "desc"}, {"per_page", "100"},
                     {"page", std::to_string(page)}}};
      Json answer = rest_.send(call);
      // A non-array answer counts as an incomplete listing.
      if (!answer.is_array()) return false;
      for (const auto& entry : answer)
        if (!member(entry, "pull_request").is_object())
          if (auto issue = issue_from(entry)) remember(*issue);
      if (answer.size() < 100) return true;
    }
    return false;
  }

  // Loaded before the first lookup; a failed load fails that item and is tried again for the next.
  void ensure_recent_issues() {
    if (recent_loaded_) return;
    recent_complete_ = load_recent_issues(recent_pages_for(plan_.items.size()));
    recent_loaded_ = true;
  }

  // For every marker in the body keeps the lowest-numbered issue: seeing #12 and then #7 for one
  // marker leaves #7.
  void remember(const Issue& issue) {
    for (const auto& marker : markers_in(issue.body)) {
      auto [it, inserted] = by_marker_.try_emplace(marker, issue);
      if (!inserted && issue.number <= it->second.number) it->second = issue;
    }
  }

  // Searches the repository by the marker's hex, then keeps only results whose body holds the
  // whole marker, preferring the lowest number.
  std::optional<Issue> search(const std::string& marker) {
    // The 16 hex digits start right after the prefix.
    const std::string hex = marker.substr(kMarkerPrefix.size(), 16);
    const std::string text = "repo:" + settings_.repo + " is:issue in:body corvantis:plan-id=" + hex;
    Json answer = rest_.send(RestCall{"GET", "/search/issues?q=" + encode_path(text)});
    std::optional<Issue> best;
    for (const auto& entry : member(answer, "items").is_array() ? member(answer, "items") : Json::array()) {
      auto issue = issue_from(entry);
      if (issue && issue->body.find(marker) != std::string::npos && (!best || issue->number < best->number))
        best = std::move(issue);
    }
    return best;
  }

  std::optional<Issue> existing_issue(const std::string& marker) {
    ensure_recent_issues();
    auto known = by_marker_.find(marker);
    // A marker settled in this run always has an entry, because push_item stores the issue in
    // by_marker_ before settling it.
    if (settled_.count(marker)) return known->second;
    // A listing of the whole repository already shows every issue carrying the marker.
    if (recent_complete_) return known != by_marker_.end() ? std::optional<Issue>(known->second) : std::nullopt;
    auto found = search(marker);
    // Between the listing and the search, the lower issue number wins.
    if (known != by_marker_.end() && (!found || known->second.number < found->number)) found = known->second;
    return found;
  }

  // Body layout is description, Parent line, marker, parent comment, area note, joined by blank
  // lines with one trailing newline; description 'Fix' under parent 42 gives 'Fix\n\nParent:
  // #42\n\n<marker>\n\n<!-- corvantis:parent=42 -->\n'. Any difference from an issue's stored body
  // causes a rewrite.
  std::string body_of(const PushPlanItem& item, const std::string& marker) const {
    std::vector<std::string> parts;
    if (std::string description = rstrip(item.description); !description.empty()) parts.push_back(description);
    std::optional<long long> parent;
    // A parent that failed or was not pushed yet gives no Parent line.
    if (item.parent_local_id) {
      auto it = resolved_.find(*item.parent_local_id);
      if (it != resolved_.end()) parent = it->second;
    }
    if (parent) parts.push_back("Parent: #" + std::to_string(*parent));
    parts.push_back(marker);
    if (parent) parts.push_back("<!-- corvantis:parent=" + std::to_string(*parent) + " -->");
    if (plan_.area_path) parts.push_back("<sub>area: " + *plan_.area_path + "</sub>");
    return rstrip(core::join(parts, "\n\n")) + "\n";
  }

  // Keeps the item's tags and appends the cv:<kind> label unless it is already there.
  std::vector<std::string> labels_of(const PushPlanItem& item) const {
    std::vector<std::string> labels = item.tags;
    if (std::find(labels.begin(), labels.end(), kind_label(item.kind)) == labels.end()) labels.push_back(kind_label(item.kind));
    return labels;
  }

  // Updates the existing issue by number or creates a new one; an answer without an issue number
  // throws.
  Issue write_issue(const std::optional<Issue>& existing, const Json& fields, const std::string& marker) {
    if (existing) {
      Json answer = rest_.send(RestCall{"PATCH", repo_path(settings_) + "/issues/" + std::to_string(existing->number), {}, fields});
      auto issue = issue_from(answer);
      if (!answer.is_object() || !issue) throw TrackerError("github-projects: updateIssue returned non-object");
      return *issue;
    }
    Json answer;
    try {
      answer = rest_.send(RestCall{"POST", repo_path(settings_) + "/issues", {}, fields});
    } catch (const RestTransportError& e) {
      if (!e.may_have_arrived()) throw;
      // The service may have created the issue: it would be the newest one. Nothing is sent again
      // unless a later push finds no such issue either.
      load_recent_issues(1);
      auto found = by_marker_.find(marker);
      if (found != by_marker_.end()) return found->second;
      throw TrackerError(std::string(e.what()) + "; no issue carrying the item's marker was found afterwards, push again to retry",
                         e.status_code());
    }
    auto issue = issue_from(answer);
    if (!answer.is_object() || !issue) throw TrackerError("github-projects: createIssue returned non-object");
    return *issue;
  }

  // Skips the write when title, body and label set all equal the existing issue; label order does
  // not matter. Afterwards the marker is settled, so later items with the same marker reuse this
  // issue.
  void push_item(const PushPlanItem& item, PushResultItem& row) {
    const std::string marker = github_plan_marker(plan_.area_path, item.kind, item.title);
    const std::string body = body_of(item, marker);
    const std::vector<std::string> labels = labels_of(item);
    std::optional<Issue> existing = existing_issue(marker);
    Issue issue;
    if (existing && existing->title == item.title && existing->body == body &&
        existing->labels == std::set<std::string>(labels.begin(), labels.end())) {
      issue = *existing;
    } else {
      issue = write_issue(existing, Json{{"title", item.title}, {"body", body}, {"labels", labels}}, marker);
    }
    // Recorded before the board step, so a board failure still leaves the issue known to later
    // items with the same marker.
    by_marker_[marker] = issue;
    settled_.insert(marker);
    row.external_id = std::to_string(issue.number);
    row.url = issue.html_url;
    place_on_board(item, issue);
  }

  // Adds the issue as a board item only when the scan did not already hold it, then hands the item
  // to set_fields.
  void place_on_board(const PushPlanItem& item, const Issue& issue) {
    auto known = board_items_.find(issue.number);
    bool values_known = known != board_items_.end();
    if (!values_known) {
      Json data = rest_.graphql(kAddItemMutation, Json{{"project", board_.id}, {"content", issue.node_id}});
      std::string item_id = text_of(member(member(data, "addProjectV2ItemById"), "item"), "id");
      if (item_id.empty()) throw TrackerError("github-projects: addProjectV2ItemById returned no item id");
      known = board_items_.insert_or_assign(issue.number, BoardItem{item_id}).first;
      // A board seen whole did not hold the issue, so its new item has no values yet. Otherwise the
      // item may be an old one beyond the scan, whose values are unknown and therefore written.
      values_known = board_complete_;
    }
    set_fields(item, known->second, values_known);
  }

  void set_fields(const PushPlanItem& item, BoardItem& current, bool values_known) {
    // Points are written when the item has them, the board has a points field, and the current
    // value is unknown or differs; the cache is updated so a repeated item skips the write.
    if (item.story_points && board_.points_id && (!values_known || current.points != item.story_points)) {
      set_field(current.id, *board_.points_id, Json{{"number", *item.story_points}});
      current.points = item.story_points;
    }
    if (!item.iteration_path || !board_.iteration_id) return;
    // The plan's iteration is matched by title first, then by id; an unmatched value writes
    // nothing and raises no error.
    auto match = std::find_if(board_.iterations.begin(), board_.iterations.end(),
                              [&](const auto& it) { return it.title == *item.iteration_path; });
    if (match == board_.iterations.end())
      match = std::find_if(board_.iterations.begin(), board_.iterations.end(),
                           [&](const auto& it) { return it.id == *item.iteration_path; });
    if (match == board_.iterations.end()) return;
    if (!values_known || current.iteration_id != match->id) {
      set_field(current.id, *board_.iteration_id, Json{{"iterationId", match->id}});
      current.iteration_id = match->id;
    }
  }

  void set_field(const std::string& item_id, const std::string& field_id, const Json& value) {
    rest_.graphql(kSetFieldMutation, Json{{"project", board_.id}, {"item", item_id}, {"field", field_id}, {"value", value}});
  }

  const GitHubRest& rest_;
  const GitHubProjectsSettings& settings_;
  const Board& board_;
  const PushPlan& plan_;
  // recent_complete_ is true only when the listing reached the oldest issue; then a marker absent
  // from by_marker_ means no issue carries it.
  bool recent_loaded_ = false;
  bool recent_complete_ = false;
  std::map<std::string, Issue> by_marker_;  // marker -> the lowest-numbered issue seen carrying it
  std::set<std::string> settled_;           // markers already pushed in this run
  std::map<long long, BoardItem> board_items_;  // issue number -> its item, as scanned or since written
  bool board_complete_ = false;
  std::map<std::string, long long> resolved_;  // local id -> issue number
};

// Push order: epics, features, stories, others last, so parents are pushed and resolved before
// their children.
int kind_rank(WorkItemKind kind) {
  switch (kind) {
    case WorkItemKind::Epic: return 0;
    case WorkItemKind::Feature: return 1;
    case WorkItemKind::Story: return 2;
  }
  return 3;
}

}  // namespace
}  // namespace ghp

// Names the first missing setting in the order token, owner, project number, repo; nullopt when
// all are set.
std::optional<std::string> GitHubProjectsSettings::missing() const {
  if (token.empty()) return "missing GITHUB_TOKEN (stored secret)";
  if (owner.empty()) return "missing config.owner";
  if (project_number == 0) return "missing config.project_number";
  if (repo.empty()) return "missing config.repo (owner/name)";
  return std::nullopt;
}

// The token comes only from GITHUB_TOKEN, trimmed; with no object config the other fields keep
// their defaults.
GitHubProjectsSettings github_projects_settings(const std::optional<core::Json>& config) {
  using ghp::member;
  GitHubProjectsSettings settings;
  settings.token = std::string(core::trim(core::Env::get_or("GITHUB_TOKEN", "")));
  if (!config || !config->is_object()) return settings;
  const core::Json& map = *config;
  auto trimmed = [&](std::string_view key) { return std::string(core::trim(ghp::text_of(map, key))); };
  settings.owner = trimmed("owner");
  // project_number accepts a number or a numeric string such as "7"; anything else becomes 0,
  // which missing() reports.
  settings.project_number = ghp::integer_of(member(map, "project_number")).value_or(0);
  settings.repo = trimmed("repo");
  // Field names are replaced only by string values and are not trimmed, so they must match the
  // board's field names exactly.
  for (auto [key, target] : {std::pair{"status_field", &settings.status_field},
                             std::pair{"iteration_field", &settings.iteration_field},
                             std::pair{"points_field", &settings.points_field}})
    if (member(map, key).is_string()) *target = member(map, key).get<std::string>();
  const core::Json& closed = member(map, "closed_status_values");
  // A single string is treated as a one-element list. When the key holds a list or string, the
  // defaults are dropped and blank entries skipped; non-string entries are kept as their JSON
  // text, so 3 becomes "3".
  if (closed.is_array() || closed.is_string()) {
    settings.closed_status_values.clear();
    for (const auto& value : closed.is_array() ? closed : core::Json::array({closed})) {
      std::string text(core::trim(value.is_string() ? value.get<std::string>() : core::dump_json(value)));
      if (!text.empty()) settings.closed_status_values.push_back(std::move(text));
    }
  }
  return settings;
}

// The marker's identity is the trimmed area path, the kind and the trimmed, lowercased title
// joined by |, so changing any of them makes a new issue on the next push while title case and
// edge spaces do not. Only the first 8 bytes of the SHA-1 digest are kept, as the 16 lowercase hex
// digits markers_in accepts.
std::string github_plan_marker(const std::optional<std::string>& area_path, WorkItemKind kind, std::string_view title) {
  const std::string source = std::string(core::trim(area_path.value_or(""))) + "|" + std::string(to_string(kind)) + "|" +
                             core::unicode_lower(core::trim(title));
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(source.data()), source.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 8; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return std::string(ghp::kMarkerPrefix) + hex + std::string(ghp::kMarkerSuffix);
}

GitHubProjectsAdapter::GitHubProjectsAdapter(GitHubProjectsSettings settings, RestOptions options)
    : settings_(std::move(settings)),
      rest_(settings_.token,
            GitHubRest::Settings{"github", "github-projects",
                                 {{"Accept", "application/json"}, {"User-Agent", "corvantis-github-projects-adapter"}},
                                 GitHubRest::StatusMapping::Tracker},
            std::move(options)) {}

GitHubProjectsAdapter::~GitHubProjectsAdapter() = default;

std::string GitHubProjectsAdapter::name() const { return std::string(ghp::kProvider); }

std::vector<std::string> GitHubProjectsAdapter::required_env_vars() const { return {"GITHUB_TOKEN"}; }

void GitHubProjectsAdapter::require_configured() const {
  if (auto reason = settings_.missing()) throw TrackerError("github-projects: " + *reason, 412);
}

// Checks configuration on every call, fetches the board on first use and caches it; a failed fetch
// caches nothing, so the next call tries again.
const GitHubProjectsAdapter::Board& GitHubProjectsAdapter::board() {
  require_configured();
  if (!board_) {
    core::Json data = rest_.graphql(ghp::kBoardQuery, core::Json{{"login", settings_.owner}, {"number", settings_.project_number}});
    board_ = std::make_unique<Board>(ghp::board_from(data, settings_));
  }
  return *board_;
}

// Tracker errors are not thrown here: missing settings or a failed board fetch become available
// false with a reason.
core::Json GitHubProjectsAdapter::health() {
  core::Json answer{{"available", false}, {"provider", name()}};
  if (auto reason = settings_.missing()) {
    answer["reason"] = *reason;
    return answer;
  }
  try {
    const Board& resolved = board();
    answer["available"] = true;
    answer["project_id"] = resolved.id;
    answer["project_title"] = resolved.title;
    answer["owner"] = settings_.owner;
    answer["repo"] = settings_.repo;
  } catch (const TrackerError& e) {
    answer["reason"] = e.what();
    answer["status_code"] = e.status_code();
  }
  return answer;
}

// The team argument is unused; a board without the configured iteration field has no iterations.
std::vector<Iteration> GitHubProjectsAdapter::list_iterations(const std::optional<std::string>&) {
  const Board& resolved = board();
  if (!resolved.iteration_id) return {};
  return ghp::iterations_of(resolved, core::now());
}

std::vector<WorkItem> GitHubProjectsAdapter::list_closed_work_items(core::SystemTime since, WorkItemKind kind, int limit) {
  const Board& resolved = board();
  std::vector<WorkItem> items;
  if (resolved.id.empty() || limit <= 0) return items;
  // Stops once limit items are collected; only the first kBoardPages pages of the board are
  // examined.
  ghp::for_each_board_item(rest_, resolved.id, [&](const core::Json& node) {
    if (auto item = ghp::closed_item(node, kind, since, settings_)) items.push_back(std::move(*item));
    return static_cast<int>(items.size()) < limit;
  });
  return items;
}

// Uses completed iterations that have a start date, ordered by start, keeping the newest
// window_sprints; a window of 0 or less keeps them all. Each unavailable case returns a reason
// instead of throwing.
VelocitySummary GitHubProjectsAdapter::compute_velocity(const std::optional<std::string>& team, int window_sprints) {
  if (auto reason = settings_.missing()) return velocity_unavailable(team, window_sprints, *reason);
  std::vector<Iteration> completed;
  try {
    for (auto& iteration : list_iterations(team))
      if (iteration.state == "past" && iteration.start_date) completed.push_back(std::move(iteration));
  } catch (const TrackerError& e) {
    return velocity_unavailable(team, window_sprints, e.what());
  }
  if (completed.empty()) return velocity_unavailable(team, window_sprints, "no completed iterations on the configured iteration field");
  std::stable_sort(completed.begin(), completed.end(), [](const auto& a, const auto& b) { return *a.start_date < *b.start_date; });
  if (window_sprints > 0 && completed.size() > static_cast<std::size_t>(window_sprints))
    completed.erase(completed.begin(), completed.end() - window_sprints);

  std::vector<WorkItem> stories;
  try {
    // Reads up to 500 closed stories since the earliest start in the window.
    stories = list_closed_work_items(*completed.front().start_date, WorkItemKind::Story, 500);
  } catch (const TrackerError& e) {
    return velocity_unavailable(team, window_sprints, e.what());
  }
  if (stories.empty()) return velocity_unavailable(team, window_sprints, "no closed work items in the requested window");

  std::vector<double> sums(completed.size(), 0.0);
  int counted = 0;
  for (const auto& story : stories) {
    // Stories without points or iteration are skipped; stories in iterations outside the window
    // are neither summed nor counted.
    if (!story.story_points || !story.iteration_id) continue;
    for (std::size_t i = 0; i < completed.size(); ++i)
      if (completed[i].id == *story.iteration_id) {
        sums[i] += *story.story_points;
        ++counted;
        break;
      }
  }
  // With stories found but none counted, the summary is unavailable rather than a mean of zero.
  if (counted == 0)
    return velocity_unavailable(team, window_sprints,
                                "no closed items carried a number value on the '" + settings_.points_field + "' field");
  VelocitySummary summary{true, team, window_sprints, sums};
  double total = 0;
  for (double sum : sums) total += sum;
  // The mean includes empty sprints: sums 5, 0 and 10 give 5.
  summary.mean_per_sprint = total / static_cast<double>(sums.size());
  return summary;
}

PushResult GitHubProjectsAdapter::push_plan(const PushPlan& plan, bool dry_run) {
  const Board& resolved = board();
  // A descriptor without an id stops the push with 502 before any item is handled.
  if (resolved.id.empty()) throw TrackerError("github-projects: project descriptor missing id", 502);
  std::vector<const PushPlanItem*> ordered;
  for (const auto& item : plan.items) ordered.push_back(&item);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return ghp::kind_rank(a->kind) < ghp::kind_rank(b->kind); });

  PushResult result;
  result.provider = name();
  result.dry_run = dry_run;
  // A dry run reports each item in push order and sends nothing beyond the board fetch.
  if (dry_run) {
    for (const auto* item : ordered) result.add(PushResultItem{item->local_id, std::nullopt, std::nullopt, item->kind, true});
    return result;
  }
  // The scan runs once before the items and fills the run's cache of board items that the pushes
  // consult.
  ghp::PushRun run(rest_, settings_, resolved, plan);
  run.scan_board();
  for (const auto* item : ordered) result.add(run.push(*item));
  return result;
}

// Project link under the owner, ignoring the argument; nullopt when owner or project number is
// unset.
std::optional<std::string> GitHubProjectsAdapter::link_to_repo(const std::string&) {
  if (settings_.owner.empty() || settings_.project_number == 0) return std::nullopt;
  return std::string(ghp::kWebHost) + "/orgs/" + settings_.owner + "/projects/" + std::to_string(settings_.project_number);
}

core::Json GitHubProjectsAdapter::set_state(const std::string& external_id, const std::string& state,
                                            const std::optional<std::string>& comment) {
  require_configured();
  long long number = 0;
  // from_chars adds an overflow check to is_decimal_id: a number too large for long long fails
  // with an error code and is refused.
  auto [end, ec] = std::from_chars(external_id.data(), external_id.data() + external_id.size(), number);
  if (!is_decimal_id(external_id) || ec != std::errc() || end != external_id.data() + external_id.size())
    throw TrackerError("github-projects: '" + external_id + "' is not an issue number", 400);
  const Board& resolved = board();

  // Status names match case-insensitively, so 'in progress' selects an option named In Progress;
  // on a miss the error lists the valid names.
  const std::string wanted = core::to_lower(state);
  auto option = std::find_if(resolved.status_options.begin(), resolved.status_options.end(),
                             [&](const auto& o) { return core::to_lower(o.name) == wanted; });
  if (option == resolved.status_options.end()) {
    std::vector<std::string> names;
    for (const auto& o : resolved.status_options) names.push_back(o.name);
    throw TrackerError("github-projects: status '" + state + "' not found (valid: " + core::join(names, ", ") + ")", 400);
  }

  // From the issue's side, so an item beyond the first pages of a large board is found too.
  const auto slash = settings_.repo.find('/');
  core::Json data;
  try {
    data = rest_.graphql(ghp::kIssueItemsQuery, core::Json{{"owner", settings_.repo.substr(0, slash)},
                                                           {"name", slash == std::string::npos ? "" : settings_.repo.substr(slash + 1)},
                                                           {"number", number}});
  } catch (const TrackerError& e) {
    // A 400 saying the number is not an issue is swallowed; data stays empty, so the lookup below
    // finds no item and reports 404 instead.
    if (e.status_code() != 400 || std::string_view(e.what()).find("Could not resolve to an Issue") == std::string_view::npos) throw;
  }
  std::string item_id;
  for (const auto& node : ghp::nodes_of(ghp::member(ghp::member(ghp::member(data, "repository"), "issue"), "projectItems")))
    if (ghp::text_of(ghp::member(node, "project"), "id") == resolved.id) item_id = ghp::text_of(node, "id");
  if (item_id.empty()) throw TrackerError("github-projects: issue #" + external_id + " is not on the project", 404);

  rest_.graphql(ghp::kSetFieldMutation, core::Json{{"project", resolved.id},
                                                   {"item", item_id},
                                                   {"field", resolved.status_id.value_or("")},
                                                   {"value", core::Json{{"singleSelectOptionId", option->id}}}});
  // The comment is posted as a separate issue comment after the status change.
  if (comment && !comment->empty())
    rest_.send(RestCall{"POST", ghp::repo_path(settings_) + "/issues/" + external_id + "/comments", {}, core::Json{{"body", *comment}}});
  return core::Json{{"ok", true}, {"external_id", external_id}, {"state", state}};
}

// Builds an adapter from config through github_projects_settings.
std::shared_ptr<TrackerAdapter> make_github_projects_tracker(const std::optional<core::Json>& config) {
  return std::make_shared<GitHubProjectsAdapter>(github_projects_settings(config));
}

}  // namespace corvantis::trackers
