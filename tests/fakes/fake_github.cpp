/*
 * Holds a stateful GitHub fake that answers REST and GraphQL requests on one server. All data
 * lives in FakeGitHub::State, reached through state_ and guarded by mutex_. The seeding and
 * inspection functions each lock and call State's helpers. handle reads the delay, parses the
 * query string and body, and then, under the lock, checks the bearer token. It next applies the
 * first matching forced fault, or builds a GhfRouter for the request that dispatches to the REST
 * or GraphQL handlers. Issue numbers are 1-based positions in a per-repository vector, and
 * pull-request numbers are positions plus 101. Node ids share one counter. Edits reach search only
 * after search_lag searches, and a lost create answer stalls outside the lock.
 */
#include "fakes/fake_github.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <stdexcept>
#include <thread>

#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/http/request.h"

namespace corvantis::testing {

using core::Json;

namespace {

// Search reads indexed_body, never issue.body. An issue whose indexed_body is still unset cannot
// be found until its pending body comes due.
struct GhfIssueRecord {
  FakeGitHubIssue issue;
  std::string repo;
  std::optional<std::string> indexed_body;  // what search sees
  std::string pending_body;                 // becomes indexed at search number `due`
  long long due = -1;                       // -1: nothing pending
};

// type and data_type together decide how a value is stored and shown. A single-select stores an
// option id, an iteration field stores an iteration id, a NUMBER field stores the number, and
// anything else stores text.
struct GhfField {
  std::string id;
  std::string name;
  std::string type;       // ProjectV2SingleSelectField, ProjectV2Field, ProjectV2IterationField
  std::string data_type;  // SINGLE_SELECT, NUMBER, TEXT, ITERATION
  std::vector<std::pair<std::string, std::string>> options;  // id, name
  std::vector<FakeGitHubIteration> iterations;
};

// values are keyed by field id, not field name. A field with no entry is left out of the item's
// fieldValues.
struct GhfItem {
  std::string id;
  std::string issue_node;                 // the issue's node id
  std::map<std::string, Json> values;     // field id -> option id / number / iteration id
};

struct GhfBoard {
  std::string id;
  std::string owner;
  FakeGitHubOwner type = FakeGitHubOwner::Organization;
  int number = 0;
  std::string title;
  std::vector<GhfField> fields;
  std::vector<GhfItem> items;
};

// count is the number of answers this fault still gives. match is a substring of the described
// request: the GraphQL query text, or "METHOD target". An empty match fits every request.
struct GhfForced {
  FakeGitHubFault fault;
  int count;
  std::string match;
};

// handle sends html as text/html when it is set, and otherwise sends body dumped as JSON. headers
// are sent ahead of the Content-Type that handle appends.
struct GhfReply {
  int status = 200;
  NetFakeHeaders headers;
  Json body;
  std::string html;  // sent instead of `body` when not empty
};

// Pull requests are kept by position, so number 101 is pulls[0]. branch_race and pull_race each
// fire once and are then cleared.
struct GhfCode {
  std::map<std::string, std::string> refs;  // "heads/main" -> sha
  std::vector<FakeGitHubPull> pulls;        // by number - 101
  std::vector<std::string> collaborators;
  std::optional<std::pair<std::string, std::string>> branch_race;  // branch, sha
  std::optional<FakeGitHubPull> pull_race;
};

GhfReply ghf_json(int status, Json body) { return GhfReply{status, {}, std::move(body)}; }
GhfReply ghf_message(int status, const std::string& message) { return ghf_json(status, Json{{"message", message}}); }
// This is the GraphQL error shape with null data. handle sends it with HTTP status 200, as it does
// every GraphQL result.
Json ghf_graphql_error(const std::string& type, const std::string& message) {
  return Json{{"data", nullptr}, {"errors", Json::array({Json{{"type", type}, {"message", message}}})}};
}

// A fractional part is cut at the dot; without a dot the first 19 characters (date and time to the
// second) are kept. Either way "Z" replaces the offset.
std::string ghf_iso_now() {
  std::string text = core::iso_utc(core::now());  // "...+00:00"
  auto dot = text.find('.');
  return (dot != std::string::npos ? text.substr(0, dot) : text.substr(0, 19)) + "Z";
}

}  // namespace

// All mutable state of the fake, touched only while FakeGitHub::mutex_ is held. next_node feeds
// every node id and the REST issue-comment ids. next_comment feeds pull-request comment ids.
// searches counts answered searches and is the clock for pending index updates.
struct FakeGitHub::State {
  std::string web_base = "https://github.com";
  std::map<std::string, std::vector<GhfIssueRecord>> repos;  // repo -> issues by number - 1
  std::map<std::string, GhfCode> code;                       // repo -> refs and pull requests
  long long next_comment = 9001;
  std::vector<GhfBoard> boards;
  long long next_node = 1;
  long long searches = 0;
  int search_lag = 0;
  std::chrono::milliseconds delay{0};
  std::deque<GhfForced> forced;
  std::optional<std::chrono::milliseconds> lose_create;
  FakeGitHubCounters counters;

  // One counter serves every prefix, so ids never repeat across kinds. With next_node at 7,
  // node("I_") returns "I_7" and leaves 8.
  std::string node(const std::string& prefix) { return prefix + std::to_string(next_node++); }

  // code[repo] creates an empty entry for an unknown repository. With two pulls, 101 and 102
  // resolve and 103 or 100 give nullptr.
  FakeGitHubPull* pull(const std::string& repo, long long number) {
    auto& pulls = code[repo].pulls;
    if (number < 101 || number > 100 + static_cast<long long>(pulls.size())) return nullptr;
    return &pulls[static_cast<std::size_t>(number - 101)];
  }
  // Any number the caller set is overwritten by the position. Comments whose id is 0 get ids from
  // next_comment, and other ids are kept.
  long long add_pull(const std::string& repo, FakeGitHubPull pull) {
    auto& pulls = code[repo].pulls;
    pull.number = 101 + static_cast<long long>(pulls.size());
    for (auto& comment : pull.comments)
      if (comment.id == 0) comment.id = next_comment++;
    pulls.push_back(std::move(pull));
    return pulls.back().number;
  }

  // Throws for an unknown id. Only the public seeding and inspection functions use it; the GraphQL
  // handlers use board_of, which returns nullptr instead.
  GhfBoard& board(const std::string& id) {
    for (auto& b : boards)
      if (b.id == id) return b;
    throw std::invalid_argument("fake github: no board " + id);
  }
  GhfIssueRecord* find(const std::string& repo, long long number) {
    auto it = repos.find(repo);
    // A missing repository or a number outside 1..size gives nullptr.
    if (it == repos.end() || number < 1 || number > static_cast<long long>(it->second.size())) return nullptr;
    return &it->second[static_cast<std::size_t>(number - 1)];
  }
  // A linear search over every repository's issues, so a node id resolves whatever repository
  // holds it.
  GhfIssueRecord* by_node(const std::string& node_id) {
    for (auto& [name, issues] : repos)
      for (auto& record : issues)
        if (record.issue.node_id == node_id) return &record;
    return nullptr;
  }
  GhfField* field_named(GhfBoard& b, const std::string& name) {
    for (auto& f : b.fields)
      if (f.name == name) return &f;
    return nullptr;
  }

  // The number is the new 1-based position. Seeding passes index_now so a seeded issue is
  // searchable at once. A client create goes through reindex, so with a lag the new issue is not
  // found at all until it comes due.
  long long create(const std::string& repo, FakeGitHubIssue issue, bool index_now) {
    auto& issues = repos[repo];
    issue.number = static_cast<long long>(issues.size()) + 1;
    issue.node_id = node("I_");
    GhfIssueRecord record{std::move(issue), repo};
    if (index_now) record.indexed_body = record.issue.body;
    else reindex(record);
    issues.push_back(std::move(record));
    return issues.back().issue.number;
  }
  // An edit reaches the search index as the lag allows.
  void reindex(GhfIssueRecord& record) {
    // Lag 0 indexes at once. With lag 2 and searches at 5, due becomes 8. Searches 6 and 7 still
    // see the old indexed body, and search 8 promotes the pending one. A negative lag sets due to
    // LLONG_MAX, so the edit never reaches the index.
    if (search_lag == 0) {
      record.indexed_body = record.issue.body;
      record.due = -1;
    } else {
      record.pending_body = record.issue.body;
      record.due = search_lag < 0 ? LLONG_MAX : searches + search_lag + 1;
    }
  }

  std::string html_url(const GhfIssueRecord& r) const {
    // Records that are marked as pull requests link to "pull/" instead of "issues/".
    return web_base + "/" + r.repo + "/" + (r.issue.pull_request ? "pull/" : "issues/") + std::to_string(r.issue.number);
  }
  Json issue_json(const GhfIssueRecord& r, const std::string& api) const {
    Json labels = Json::array();
    for (const auto& name : r.issue.labels) labels.push_back(Json{{"name", name}});
    // The numeric id is number times 1000. "comments" is the count of stored comments, and
    // closed_at is JSON null while empty.
    Json out{{"id", r.issue.number * 1000},
             {"node_id", r.issue.node_id},
             {"number", r.issue.number},
             {"title", r.issue.title},
             {"body", r.issue.body},
             {"state", r.issue.state},
             {"labels", labels},
             {"comments", r.issue.comments.size()},
             {"url", api + "/repos/" + r.repo + "/issues/" + std::to_string(r.issue.number)},
             {"html_url", html_url(r)},
             {"closed_at", r.issue.closed_at.empty() ? Json() : Json(r.issue.closed_at)}};
    if (r.issue.pull_request) out["pull_request"] = Json{{"url", api + "/repos/" + r.repo + "/pulls/" + std::to_string(r.issue.number)}};
    return out;
  }

  GhfItem* item_of(GhfBoard& b, const std::string& issue_node) {
    for (auto& item : b.items)
      if (item.issue_node == issue_node) return &item;
    return nullptr;
  }
  // This is idempotent: adding an issue already on the board returns its existing item id and does
  // not count.
  std::string add_item(GhfBoard& b, const std::string& issue_node) {
    if (auto* existing = item_of(b, issue_node)) return existing->id;
    b.items.push_back(GhfItem{node("PVTI_"), issue_node, {}});
    ++counters.items_added;
    return b.items.back().id;
  }

  // Iterations are split by their completed flag into the configuration's iterations and
  // completedIterations lists.
  Json field_json(const GhfField& f) const {
    Json out{{"__typename", f.type}, {"id", f.id}, {"name", f.name}, {"dataType", f.data_type}};
    if (f.type == "ProjectV2SingleSelectField") {
      out["options"] = Json::array();
      for (const auto& [id, name] : f.options) out["options"].push_back(Json{{"id", id}, {"name", name}});
    }
    if (f.type == "ProjectV2IterationField") {
      Json open = Json::array(), done = Json::array();
      for (const auto& it : f.iterations)
        (it.completed ? done : open)
            .push_back(Json{{"id", it.id}, {"title", it.title}, {"startDate", it.start_date}, {"duration", it.duration}});
      out["configuration"] = Json{{"iterations", open}, {"completedIterations", done}};
    }
    return out;
  }

  // content is null when the item's node id resolves to no issue. Field values follow the board's
  // field order and skip fields the item has no value for.
  Json item_json(const GhfBoard& b, const GhfItem& item) {
    Json content = nullptr;
    if (const auto* r = by_node(item.issue_node)) {
      Json labels = Json::array();
      for (const auto& name : r->issue.labels) labels.push_back(Json{{"name", name}});
      content = Json{{"__typename", r->issue.pull_request ? "PullRequest" : "Issue"},
                     {"number", r->issue.number},
                     {"title", r->issue.title},
                     {"state", core::to_upper(r->issue.state)},
                     {"url", html_url(*r)},
                     {"closedAt", r->issue.closed_at.empty() ? Json() : Json(r->issue.closed_at)},
                     {"labels", Json{{"nodes", labels}}}};
    }
    Json values = Json::array();
    for (const auto& f : b.fields) {
      auto it = item.values.find(f.id);
      if (it == item.values.end()) continue;
      Json value{{"field", Json{{"name", f.name}}}};
      if (f.type == "ProjectV2SingleSelectField") {
        value["__typename"] = "ProjectV2ItemFieldSingleSelectValue";
        // The option name is looked up from the stored id. An id matching no option leaves the
        // value without a name.
        for (const auto& [id, name] : f.options)
          if (id == it->second) value["name"] = name;
      } else if (f.type == "ProjectV2IterationField") {
        value["__typename"] = "ProjectV2ItemFieldIterationValue";
        value["iterationId"] = it->second;
        for (const auto& iteration : f.iterations)
          if (iteration.id == it->second) value["title"] = iteration.title;
      } else if (f.data_type == "NUMBER") {
        value["__typename"] = "ProjectV2ItemFieldNumberValue";
        value["number"] = it->second;
      } else {
        value["__typename"] = "ProjectV2ItemFieldTextValue";
        value["text"] = it->second;
      }
      values.push_back(std::move(value));
    }
    return Json{{"id", item.id}, {"content", content}, {"fieldValues", Json{{"nodes", values}}}};
  }

  // A value as set_item_value and the mutation give it, stored as the field keeps it; nullopt when invalid.
  std::optional<Json> stored_value(const GhfField& f, const Json& value, bool by_name) {
    if (f.type == "ProjectV2SingleSelectField") {
      for (const auto& [id, name] : f.options)
        if (value == (by_name ? name : id)) return Json(id);
      return std::nullopt;
    }
    if (f.type == "ProjectV2IterationField") {
      for (const auto& it : f.iterations)
        if (value == it.id || (by_name && value == it.title)) return Json(it.id);
      return std::nullopt;
    }
    // NUMBER and text fields store the value itself when its JSON kind matches, so a numeric
    // string is refused by a NUMBER field.
    if (f.data_type == "NUMBER") return value.is_number() ? std::optional<Json>(value) : std::nullopt;
    return value.is_string() ? std::optional<Json>(value) : std::nullopt;
  }
};

namespace {

const Json& ghf_member(const Json& object, const char* key) {
  // A static null is returned for a non-object or a missing key, so callers can chain lookups
  // without checks.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string ghf_text(const Json& object, const char* key) {
  const Json& value = ghf_member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Entries may be strings or objects with a name. Empty names and repeats are dropped, and first
// occurrences keep their order: ["bug", {"name":"bug"}, ""] gives ["bug"].
std::vector<std::string> ghf_labels(const Json& value) {
  std::vector<std::string> labels;
  if (!value.is_array()) return labels;
  for (const auto& label : value) {
    std::string name = label.is_string() ? label.get<std::string>() : ghf_text(label, "name");
    if (!name.empty() && std::find(labels.begin(), labels.end(), name) == labels.end()) labels.push_back(name);
  }
  return labels;
}

}  // namespace

// The server's handler forwards every request to handle on the connection's thread.
FakeGitHub::FakeGitHub(std::string token)
    : token_(std::move(token)),
      state_(std::make_unique<State>()),
      server_([this](const NetFakeRequest& request, NetFakeConnection& connection) { handle(request, connection); }) {}

FakeGitHub::~FakeGitHub() = default;

void FakeGitHub::set_web_base(std::string web_base) {
  std::lock_guard lock(mutex_);
  state_->web_base = std::move(web_base);
}

void FakeGitHub::add_repository(const std::string& repo) {
  std::lock_guard lock(mutex_);
  // operator[] creates an empty issue list, and calling it again keeps what is there. The REST
  // handlers answer 404 for any repository not added this way.
  state_->repos[repo];
}

long long FakeGitHub::seed_issue(const std::string& repo, FakeGitHubIssue issue) {
  std::lock_guard lock(mutex_);
  // Seeded issues are indexed at once and leave every counter untouched.
  return state_->create(repo, std::move(issue), true);
}

std::string FakeGitHub::add_board(const std::string& owner, FakeGitHubOwner type, int number, const std::string& title) {
  std::lock_guard lock(mutex_);
  // The board id comes from the shared node counter with prefix "PVT_".
  GhfBoard board{state_->node("PVT_"), owner, type, number, title};
  state_->boards.push_back(board);
  return board.id;
}

std::string FakeGitHub::add_status_field(const std::string& board_id, const std::string& name,
                                         const std::vector<std::string>& options) {
  std::lock_guard lock(mutex_);
  GhfField field{state_->node("PVTSSF_"), name, "ProjectV2SingleSelectField", "SINGLE_SELECT"};
  // Each option gets its own "opt_" node id, in the given order.
  for (const auto& option : options) field.options.emplace_back(state_->node("opt_"), option);
  state_->board(board_id).fields.push_back(field);
  return field.id;
}

std::string FakeGitHub::add_number_field(const std::string& board_id, const std::string& name) {
  std::lock_guard lock(mutex_);
  GhfField field{state_->node("PVTF_"), name, "ProjectV2Field", "NUMBER"};
  state_->board(board_id).fields.push_back(field);
  return field.id;
}

std::string FakeGitHub::add_text_field(const std::string& board_id, const std::string& name) {
  std::lock_guard lock(mutex_);
  GhfField field{state_->node("PVTF_"), name, "ProjectV2Field", "TEXT"};
  state_->board(board_id).fields.push_back(field);
  return field.id;
}

std::string FakeGitHub::add_iteration_field(const std::string& board_id, const std::string& name,
                                            const std::vector<FakeGitHubIteration>& iterations) {
  std::lock_guard lock(mutex_);
  GhfField field{state_->node("PVTIF_"), name, "ProjectV2IterationField", "ITERATION"};
  // The loop takes each iteration by value so that a missing id can be filled with an "it_" node
  // id. Ids that are given are kept.
  for (auto iteration : iterations) {
    if (iteration.id.empty()) iteration.id = state_->node("it_");
    field.iterations.push_back(iteration);
  }
  state_->board(board_id).fields.push_back(field);
  return field.id;
}

std::string FakeGitHub::seed_item(const std::string& board_id, const std::string& repo, long long number) {
  std::lock_guard lock(mutex_);
  auto* record = state_->find(repo, number);
  if (!record) throw std::invalid_argument("fake github: no issue #" + std::to_string(number) + " in " + repo);
  // add_item counts items_added. Restoring the saved value keeps seeding out of what tests read as
  // client work.
  const int before = state_->counters.items_added;
  std::string id = state_->add_item(state_->board(board_id), record->issue.node_id);
  state_->counters.items_added = before;  // seeding is not the client's work
  return id;
}

// This takes no lock of its own. seed_issue and seed_item each lock once, so requests may run
// between the issues it makes.
std::vector<long long> FakeGitHub::seed_items(const std::string& board_id, const std::string& repo, int count) {
  std::vector<long long> numbers;
  for (int i = 0; i < count; ++i) {
    long long number = seed_issue(repo, FakeGitHubIssue{0, "", "Seeded issue " + std::to_string(i + 1)});
    seed_item(board_id, repo, number);
    numbers.push_back(number);
  }
  return numbers;
}

void FakeGitHub::set_item_value(const std::string& board_id, const std::string& repo, long long number,
                                const std::string& field, const Json& value) {
  std::lock_guard lock(mutex_);
  auto& board = state_->board(board_id);
  auto* record = state_->find(repo, number);
  auto* item = record ? state_->item_of(board, record->issue.node_id) : nullptr;
  auto* f = state_->field_named(board, field);
  // Throws when the issue is not on the board or no field has that name. Values are matched by
  // name through stored_value.
  if (!item || !f) throw std::invalid_argument("fake github: no item or field for set_item_value");
  auto stored = state_->stored_value(*f, value, true);
  if (!stored) throw std::invalid_argument("fake github: value does not fit field " + field);
  item->values[f->id] = *stored;
}

void FakeGitHub::set_ref(const std::string& repo, const std::string& ref, const std::string& sha) {
  std::lock_guard lock(mutex_);
  // ref is below "refs/", as in "heads/main". This is the form the REST handlers keep and look up.
  state_->code[repo].refs[ref] = sha;
}

void FakeGitHub::add_collaborator(const std::string& repo, const std::string& login) {
  std::lock_guard lock(mutex_);
  state_->code[repo].collaborators.push_back(login);
}

long long FakeGitHub::seed_pull(const std::string& repo, FakeGitHubPull pull) {
  std::lock_guard lock(mutex_);
  return state_->add_pull(repo, std::move(pull));
}

void FakeGitHub::add_pull_comment(const std::string& repo, long long number, const std::string& author,
                                  const std::string& body) {
  std::lock_guard lock(mutex_);
  auto* pull = state_->pull(repo, number);
  if (!pull) throw std::invalid_argument("fake github: no pull request #" + std::to_string(number) + " in " + repo);
  pull->comments.push_back(FakeGitHubComment{state_->next_comment++, author, body, ghf_iso_now()});
}

// The next GET of git/ref/heads/{branch} answers 404 and then creates the ref at sha, as if
// another client had just pushed it.
void FakeGitHub::race_next_branch_lookup(const std::string& repo, const std::string& branch, const std::string& sha) {
  std::lock_guard lock(mutex_);
  state_->code[repo].branch_race = std::make_pair(branch, sha);
}

// The next pull-request list answers an empty array and then adds pull, with its number from
// add_pull and no pulls_created count.
void FakeGitHub::race_next_pull_lookup(const std::string& repo, FakeGitHubPull pull) {
  std::lock_guard lock(mutex_);
  state_->code[repo].pull_race = std::move(pull);
}

std::optional<std::string> FakeGitHub::ref_sha(const std::string& repo, const std::string& ref) const {
  std::lock_guard lock(mutex_);
  // An unknown repository gains an empty code entry through operator[], even though this function
  // is const.
  const auto& refs = state_->code[repo].refs;
  auto it = refs.find(ref);
  return it == refs.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::vector<FakeGitHubPull> FakeGitHub::pulls(const std::string& repo) const {
  std::lock_guard lock(mutex_);
  return state_->code[repo].pulls;
}

void FakeGitHub::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  state_->delay = delay;
}

// 0 makes edits searchable at once, a positive value delays them that many searches, and a
// negative value never indexes them. Only edits made afterwards take the new lag, since pending
// ones keep their due.
void FakeGitHub::set_search_lag(int searches) {
  std::lock_guard lock(mutex_);
  state_->search_lag = searches;
}

void FakeGitHub::force(FakeGitHubFault fault, int count, std::string match) {
  std::lock_guard lock(mutex_);
  // Faults queue in order. Each request is answered by the first queued fault whose match fits it.
  state_->forced.push_back(GhfForced{fault, count, std::move(match)});
}

void FakeGitHub::lose_next_create_answer(std::chrono::milliseconds stall) {
  std::lock_guard lock(mutex_);
  // Only a REST issue create uses this. The issue is still created and counted; only its answer is
  // withheld.
  state_->lose_create = stall;
}

std::vector<FakeGitHubIssue> FakeGitHub::issues(const std::string& repo) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeGitHubIssue> out;
  auto it = state_->repos.find(repo);
  if (it != state_->repos.end())
    for (const auto& record : it->second) out.push_back(record.issue);
  return out;
}

std::optional<FakeGitHubIssue> FakeGitHub::issue(const std::string& repo, long long number) const {
  std::lock_guard lock(mutex_);
  auto* record = state_->find(repo, number);
  return record ? std::optional<FakeGitHubIssue>(record->issue) : std::nullopt;
}

int FakeGitHub::board_item_count(const std::string& board_id) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(state_->board(board_id).items.size());
}

int FakeGitHub::items_of_issue(const std::string& board_id, const std::string& repo, long long number) const {
  std::lock_guard lock(mutex_);
  auto* record = state_->find(repo, number);
  if (!record) return 0;
  const auto& items = state_->board(board_id).items;
  return static_cast<int>(std::count_if(items.begin(), items.end(), [&](const GhfItem& item) {
    return item.issue_node == record->issue.node_id;
  }));
}

Json FakeGitHub::item_value(const std::string& board_id, const std::string& repo, long long number,
                            const std::string& field) const {
  std::lock_guard lock(mutex_);
  auto& board = state_->board(board_id);
  auto* record = state_->find(repo, number);
  auto* item = record ? state_->item_of(board, record->issue.node_id) : nullptr;
  auto* f = state_->field_named(board, field);
  if (!item || !f) return nullptr;
  auto it = item->values.find(f->id);
  if (it == item->values.end()) return nullptr;
  // A single-select value comes back as the option name, so it reads as set_item_value writes it.
  // Other fields give the stored iteration id, number or text. Null means no item, no such field
  // or no value.
  if (f->type == "ProjectV2SingleSelectField")
    for (const auto& [id, name] : f->options)
      if (id == it->second) return name;
  return it->second;
}

FakeGitHubCounters FakeGitHub::counters() const {
  std::lock_guard lock(mutex_);
  return state_->counters;
}

namespace {

// The REST and GraphQL handlers; run under the fake's lock.
class GhfRouter {
 public:
  // api_ is the fake's own base URL, used to build the "url" fields of issue answers.
  GhfRouter(FakeGitHub::State& state, std::string api) : s_(state), api_(std::move(api)) {}

  // Routing order: search first, then repository, git, pull and pull-conversation paths through
  // code(), then issue paths. lose_answer is set only by an issue create while a lost answer is
  // pending.
  GhfReply rest(const std::string& method, const std::string& path, const std::map<std::string, std::string>& query,
                const Json& body, bool& lose_answer) {
    // Splitting on '/' yields an empty first part: "/repos/o/r/issues/5" becomes "", "repos", "o",
    // "r", "issues", "5".
    std::vector<std::string> parts = core::split(path, '/');  // "", "repos", owner, name, "issues", ...
    if (method == "GET" && path == "/search/issues") return search(query.count("q") ? query.at("q") : "");
    if (parts.size() >= 4 && parts[1] == "repos") {
      std::vector<std::string> decoded;
      // A part that fails to decode is kept as received.
      for (const auto& part : parts) decoded.push_back(http::percent_decode(part, false).value_or(part));
      const std::string repo = decoded[2] + "/" + decoded[3];
      // A GET of issues/{n}/comments goes to the code handler only when n is an existing
      // pull-request number. Otherwise it falls through to the issue routes.
      const bool pull_comments = decoded.size() == 7 && decoded[4] == "issues" && decoded[6] == "comments" &&
                                 method == "GET" && s_.repos.count(repo) && s_.pull(repo, ghf_number(decoded[5]));
      if (decoded.size() == 4 || decoded[4] == "git" || decoded[4] == "pulls" || pull_comments) {
        if (!s_.repos.count(repo)) return ghf_message(404, "Not Found");
        return code(method, repo, decoded, query, body);
      }
    }
    // Issue routes use the raw, undecoded parts, unlike the code routes above.
    if (parts.size() < 5 || parts[1] != "repos" || parts[4] != "issues") return ghf_message(404, "Not Found");
    const std::string repo = parts[2] + "/" + parts[3];
    if (!s_.repos.count(repo)) return ghf_message(404, "Not Found");
    if (parts.size() == 5 && method == "GET") return list(repo, query);
    if (parts.size() == 5 && method == "POST") return create(repo, body, lose_answer);
    long long number = 0;
    // A non-numeric number is 404 rather than an error.
    try {
      number = parts.size() > 5 ? std::stoll(parts[5]) : 0;
    } catch (const std::exception&) {
      return ghf_message(404, "Not Found");
    }
    auto* record = s_.find(repo, number);
    if (!record) return ghf_message(404, "Not Found");
    if (parts.size() == 6 && method == "PATCH") return update(*record, body);
    // Issue comments are kept as text only. The answered id comes from the shared node counter.
    if (parts.size() == 7 && parts[6] == "comments" && method == "POST") {
      if (!ghf_member(body, "body").is_string()) return ghf_message(422, "Validation Failed");
      record->issue.comments.push_back(body["body"].get<std::string>());
      ++s_.counters.comments;
      return ghf_json(201, Json{{"id", s_.next_node++}, {"body", body["body"]}});
    }
    return ghf_message(404, "Not Found");
  }

  static long long ghf_number(const std::string& text) {
    // Only digits, at most 15 of them, so stoll cannot overflow. Anything else gives 0, which no
    // issue or pull request has.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 15) return 0;
    return std::stoll(text);
  }

  Json pull_json(const std::string& repo, const FakeGitHubPull& pull) const {
    Json reviewers = Json::array();
    for (const auto& login : pull.requested_reviewers) reviewers.push_back(Json{{"login", login}});
    const auto& refs = s_.code[repo].refs;
    // The head sha is read from the live "heads/{head}" ref and is empty when that branch has no
    // ref. The timestamps are fixed.
    auto head_sha = refs.find("heads/" + pull.head);
    return Json{{"number", pull.number},
                {"html_url", s_.web_base + "/" + repo + "/pull/" + std::to_string(pull.number)},
                {"title", pull.title},
                {"body", pull.body},
                {"state", pull.state},
                {"merged", pull.merged},
                {"head", Json{{"ref", pull.head}, {"sha", head_sha == refs.end() ? "" : head_sha->second}}},
                {"base", Json{{"ref", pull.base}}},
                {"user", Json{{"login", pull.author}}},
                {"requested_reviewers", reviewers},
                {"created_at", "2026-01-05T10:00:00Z"},
                {"updated_at", "2026-01-06T11:30:00Z"}};
  }

  // Repository, refs, pull requests and pull-request conversations. `parts` are percent-decoded.
  GhfReply code(const std::string& method, const std::string& repo, const std::vector<std::string>& parts,
                const std::map<std::string, std::string>& query, const Json& body) {
    GhfCode& code = s_.code[repo];
    if (parts.size() == 4 && method == "GET")
      return ghf_json(200, Json{{"full_name", repo}, {"default_branch", "main"}});
    // The ref is rejoined from the parts after "ref": "/repos/o/r/git/ref/heads/feature/x" gives
    // "heads/feature/x". A pending branch race answers 404 once and stores the ref, so the next
    // lookup finds it.
    if (parts.size() >= 7 && parts[4] == "git" && parts[5] == "ref" && method == "GET") {
      std::string ref;
      for (std::size_t i = 6; i < parts.size(); ++i) ref += (i > 6 ? "/" : "") + parts[i];
      if (code.branch_race && ref == "heads/" + code.branch_race->first) {
        code.refs[ref] = code.branch_race->second;
        code.branch_race.reset();
        return ghf_message(404, "Not Found");
      }
      auto it = code.refs.find(ref);
      if (it == code.refs.end()) return ghf_message(404, "Not Found");
      return ghf_json(200, Json{{"ref", "refs/" + ref}, {"object", Json{{"sha", it->second}, {"type", "commit"}}}});
    }
    if (parts.size() == 6 && parts[4] == "git" && parts[5] == "refs" && method == "POST") {
      const std::string ref = ghf_text(body, "ref");
      const std::string sha = ghf_text(body, "sha");
      // The ref must be full ("refs/heads/x") and is stored without "refs/". An existing ref is
      // 422, not an overwrite.
      if (ref.rfind("refs/", 0) != 0 || sha.empty()) return ghf_message(422, "Validation Failed");
      if (code.refs.count(ref.substr(5))) return ghf_message(422, "Reference already exists");
      code.refs[ref.substr(5)] = sha;
      ++s_.counters.branches_created;
      return ghf_json(201, Json{{"ref", ref}, {"object", Json{{"sha", sha}, {"type", "commit"}}}});
    }
    if (parts.size() == 5 && parts[4] == "pulls" && method == "GET") {
      // The race adds the pull only after this empty answer is built, so a retried list sees it.
      if (code.pull_race) {
        s_.add_pull(repo, std::move(*code.pull_race));
        code.pull_race.reset();
        return ghf_json(200, Json::array());
      }
      // state defaults to "open", and "all" disables the filter. head must be "{owner}:{branch}"
      // with the owner taken from the repository name.
      const std::string state = query.count("state") ? query.at("state") : "open";
      const std::string owner = repo.substr(0, repo.find('/'));
      Json out = Json::array();
      for (const auto& pull : code.pulls) {
        if (state != "all" && pull.state != state) continue;
        if (query.count("head") && query.at("head") != owner + ":" + pull.head) continue;
        if (query.count("base") && query.at("base") != pull.base) continue;
        out.push_back(pull_json(repo, pull));
      }
      return ghf_json(200, out);
    }
    if (parts.size() == 5 && parts[4] == "pulls" && method == "POST") {
      FakeGitHubPull pull;
      pull.title = ghf_text(body, "title");
      pull.body = ghf_text(body, "body");
      pull.head = ghf_text(body, "head");
      pull.base = ghf_text(body, "base");
      // Both branches must exist as "heads/" refs. An open pull request with the same head and
      // base is refused with 422.
      if (pull.title.empty() || !code.refs.count("heads/" + pull.head) || !code.refs.count("heads/" + pull.base))
        return ghf_message(422, "Validation Failed");
      for (const auto& existing : code.pulls)
        if (existing.state == "open" && existing.head == pull.head && existing.base == pull.base)
          return ghf_message(422, "A pull request already exists for " + repo.substr(0, repo.find('/')) + ":" + pull.head + ".");
      ++s_.counters.pulls_created;
      const long long number = s_.add_pull(repo, std::move(pull));
      return ghf_json(201, pull_json(repo, *s_.pull(repo, number)));
    }
    // Every remaining route needs an existing pull number in parts[5]. Anything else is 404.
    FakeGitHubPull* pull = parts.size() >= 6 ? s_.pull(repo, ghf_number(parts[5])) : nullptr;
    if (!pull) return ghf_message(404, "Not Found");
    if (parts.size() == 6 && parts[4] == "pulls" && method == "GET") return ghf_json(200, pull_json(repo, *pull));
    if (parts.size() == 7 && parts[4] == "pulls" && parts[6] == "requested_reviewers" && method == "POST") {
      const Json& reviewers = ghf_member(body, "reviewers");
      if (!reviewers.is_array()) return ghf_message(422, "Validation Failed");
      // Every login is checked before any is added, so one non-collaborator leaves the list
      // unchanged.
      for (const auto& login : reviewers)
        if (!login.is_string() ||
            std::find(code.collaborators.begin(), code.collaborators.end(), login.get<std::string>()) == code.collaborators.end())
          return ghf_message(422, "Reviews may only be requested from collaborators. One or more of the users or teams you specified is not a collaborator of the " + repo + " repository.");
      bool added = false;
      for (const auto& login : reviewers) {
        auto& list = pull->requested_reviewers;
        if (std::find(list.begin(), list.end(), login.get<std::string>()) != list.end()) continue;
        list.push_back(login.get<std::string>());
        added = true;
      }
      // Logins already requested are skipped. The counter rises once per request that added at
      // least one reviewer.
      if (added) ++s_.counters.review_requests;
      return ghf_json(201, pull_json(repo, *pull));
    }
    if (parts.size() == 7 && parts[4] == "issues" && method == "GET") {
      Json out = Json::array();
      for (const auto& comment : pull->comments)
        out.push_back(Json{{"id", comment.id}, {"user", Json{{"login", comment.author}}}, {"body", comment.body},
                           {"created_at", comment.created_at}});
      return ghf_json(200, out);
    }
    return ghf_message(404, "Not Found");
  }

  // Dispatch goes by substring of the query text, in this order, so a query naming both mutations
  // runs the first. Every call is counted, including unrecognised ones.
  Json graphql(const std::string& query, const Json& variables) {
    ++s_.counters.graphql;
    if (query.find("addProjectV2ItemById") != std::string::npos) return add_item(variables);
    if (query.find("updateProjectV2ItemFieldValue") != std::string::npos) return set_field(variables);
    if (query.find("repositoryOwner") != std::string::npos) return resolve_board(variables);
    if (query.find("projectItems") != std::string::npos) return issue_items(variables);
    if (query.find("node(") != std::string::npos) return board_items(variables);
    return ghf_graphql_error("UNKNOWN", "fake github: unrecognised operation");
  }

 private:
  // Terms are lowercased and must all appear as substrings of the lowercased indexed body; titles
  // are not searched. With no terms, every issue with an indexed body matches.
  GhfReply search(const std::string& q) {
    ++s_.counters.searches;
    ++s_.searches;
    std::string repo;
    std::vector<std::string> terms;
    for (const auto& token : core::split(q, ' ')) {
      // is:issue and in: qualifiers are dropped, and repo: limits the scan to one repository.
      if (token.empty() || token == "is:issue" || token.rfind("in:", 0) == 0) continue;
      if (token.rfind("repo:", 0) == 0) repo = token.substr(5);
      else terms.push_back(core::to_lower(token));
    }
    Json items = Json::array();
    for (auto& [name, issues] : s_.repos) {
      if (!repo.empty() && name != repo) continue;
      for (auto it = issues.rbegin(); it != issues.rend(); ++it) {  // newest first, like "best match" here
        auto& record = *it;
        // Pending bodies are promoted only for issues this search scans. Issues in other
        // repositories are promoted on a later search that scans them, since their due stays at or
        // below the count.
        if (record.due >= 0 && record.due <= s_.searches) {
          record.indexed_body = record.pending_body;
          record.due = -1;
        }
        // Pull-request records and never-indexed issues are skipped.
        if (record.issue.pull_request || !record.indexed_body) continue;
        const std::string indexed = core::to_lower(*record.indexed_body);
        bool all = std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return indexed.find(t) != std::string::npos; });
        if (all) items.push_back(s_.issue_json(record, api_));
      }
    }
    return ghf_json(200, Json{{"total_count", items.size()}, {"incomplete_results", false}, {"items", items}});
  }

  GhfReply list(const std::string& repo, const std::map<std::string, std::string>& query) {
    ++s_.counters.issue_lists;
    auto get = [&](const std::string& key, const std::string& fallback) {
      auto it = query.find(key);
      return it == query.end() ? fallback : it->second;
    };
    const std::string state = get("state", "open");
    const bool ascending = get("direction", "desc") == "asc";
    // per_page is clamped to 1..100, and a non-numeric value reads as 0 and becomes 1. Page 2 with
    // per_page 30 starts at index 30.
    const int per_page = std::clamp(std::atoi(get("per_page", "30").c_str()), 1, 100);
    const int page = std::max(1, std::atoi(get("page", "1").c_str()));
    std::vector<const GhfIssueRecord*> selected;
    for (const auto& record : s_.repos[repo])
      if (state == "all" || record.issue.state == state) selected.push_back(&record);
    // The default descending order lists the highest issue number first.
    if (!ascending) std::reverse(selected.begin(), selected.end());
    Json out = Json::array();
    for (std::size_t i = static_cast<std::size_t>((page - 1) * per_page); i < selected.size() && out.size() < static_cast<std::size_t>(per_page); ++i)
      out.push_back(s_.issue_json(*selected[i], api_));
    return ghf_json(200, out);
  }

  GhfReply create(const std::string& repo, const Json& body, bool& lose_answer) {
    if (ghf_text(body, "title").empty()) return ghf_message(422, "Validation Failed: title");
    FakeGitHubIssue issue;
    issue.title = ghf_text(body, "title");
    issue.body = ghf_text(body, "body");
    issue.labels = ghf_labels(ghf_member(body, "labels"));
    long long number = s_.create(repo, std::move(issue), false);
    ++s_.counters.issues_created;
    // A pending lost answer is taken only after the issue is created and counted, so the client's
    // retry finds a real issue.
    if (s_.lose_create) lose_answer = true;
    return ghf_json(201, s_.issue_json(*s_.find(repo, number), api_));
  }

  GhfReply update(GhfIssueRecord& record, const Json& body) {
    // The update is counted before validation, so a refused empty title still counts.
    ++s_.counters.issues_updated;
    if (body.contains("title")) {
      if (ghf_text(body, "title").empty()) return ghf_message(422, "Validation Failed: title");
      record.issue.title = ghf_text(body, "title");
    }
    if (body.contains("body")) record.issue.body = ghf_text(body, "body");
    if (body.contains("labels")) record.issue.labels = ghf_labels(body["labels"]);
    if (body.contains("state")) {
      // Any state other than "closed" reopens the issue. closed_at takes the current time on every
      // update that sets closed, and clears on reopen.
      record.issue.state = ghf_text(body, "state") == "closed" ? "closed" : "open";
      record.issue.closed_at = record.issue.state == "closed" ? ghf_iso_now() : "";
    }
    // Every update goes through reindex, so search sees it only after the configured lag.
    s_.reindex(record);
    return ghf_json(200, s_.issue_json(record, api_));
  }

  Json resolve_board(const Json& variables) {
    const std::string login = ghf_text(variables, "login");
    const Json& number = ghf_member(variables, "number");
    const GhfBoard* found = nullptr;
    std::optional<FakeGitHubOwner> type;
    // With no board for the login, repositoryOwner is null. Otherwise the type comes from the
    // owner's boards, and projectV2 is null unless one of them has the requested number.
    for (const auto& board : s_.boards)
      if (board.owner == login) {
        type = board.type;
        if (number.is_number_integer() && board.number == number.get<int>()) found = &board;
      }
    if (!type) return Json{{"data", Json{{"repositoryOwner", nullptr}}}};
    Json project = nullptr;
    if (found) {
      Json fields = Json::array();
      for (const auto& f : found->fields) fields.push_back(s_.field_json(f));
      project = Json{{"id", found->id}, {"title", found->title}, {"fields", Json{{"nodes", fields}}}};
    }
    return Json{{"data", Json{{"repositoryOwner", Json{{"__typename", *type == FakeGitHubOwner::User ? "User" : "Organization"},
                                                       {"projectV2", project}}}}}};
  }

  GhfBoard* board_of(const Json& variables, const char* key) {
    for (auto& board : s_.boards)
      if (board.id == ghf_text(variables, key)) return &board;
    return nullptr;
  }

  Json board_items(const Json& variables) {
    GhfBoard* board = board_of(variables, "id");
    if (!board) return Json{{"data", Json{{"node", nullptr}}}};
    std::size_t start = 0;
    const std::string cursor = ghf_text(variables, "cursor");
    // Cursors are "cursor:{index}". With 250 items the pages cover 0-99, 100-199 and 200-249;
    // endCursor of the first is "cursor:100" and hasNextPage is false only on the last. An empty
    // page has a null endCursor.
    if (cursor.rfind("cursor:", 0) == 0) start = std::stoul(cursor.substr(7));
    Json nodes = Json::array();
    std::size_t end = std::min(board->items.size(), start + 100);
    for (std::size_t i = start; i < end; ++i) nodes.push_back(s_.item_json(*board, board->items[i]));
    Json page{{"endCursor", end > start ? Json("cursor:" + std::to_string(end)) : Json()}, {"hasNextPage", end < board->items.size()}};
    return Json{{"data", Json{{"node", Json{{"items", Json{{"pageInfo", page}, {"nodes", nodes}}}}}}}};
  }

  Json issue_items(const Json& variables) {
    const std::string repo = ghf_text(variables, "owner") + "/" + ghf_text(variables, "name");
    if (!s_.repos.count(repo))
      return ghf_graphql_error("NOT_FOUND", "Could not resolve to a Repository with the name '" + repo + "'.");
    const Json& number = ghf_member(variables, "number");
    auto* record = number.is_number_integer() ? s_.find(repo, number.get<long long>()) : nullptr;
    // Pull-request records are refused like missing issues.
    if (!record || record->issue.pull_request)
      return ghf_graphql_error("NOT_FOUND", "Could not resolve to an Issue with the number of " + number.dump() + ".");
    Json nodes = Json::array();
    // Each board holding the issue contributes at most one item, since add_item never adds an
    // issue twice.
    for (auto& board : s_.boards)
      if (auto* item = s_.item_of(board, record->issue.node_id))
        nodes.push_back(Json{{"id", item->id}, {"project", Json{{"id", board.id}}}});
    return Json{{"data", Json{{"repository", Json{{"issue", Json{{"projectItems", Json{{"nodes", nodes}}}}}}}}}};
  }

  Json add_item(const Json& variables) {
    GhfBoard* board = board_of(variables, "project");
    auto* record = s_.by_node(ghf_text(variables, "content"));
    if (!board || !record) return ghf_graphql_error("NOT_FOUND", "Could not resolve to a node with the global id given.");
    std::string id = s_.add_item(*board, record->issue.node_id);
    return Json{{"data", Json{{"addProjectV2ItemById", Json{{"item", Json{{"id", id}}}}}}}};
  }

  Json set_field(const Json& variables) {
    GhfBoard* board = board_of(variables, "project");
    GhfItem* item = nullptr;
    GhfField* field = nullptr;
    if (board) {
      for (auto& i : board->items)
        if (i.id == ghf_text(variables, "item")) item = &i;
      for (auto& f : board->fields)
        if (f.id == ghf_text(variables, "field")) field = &f;
    }
    if (!item || !field) return ghf_graphql_error("NOT_FOUND", "Could not resolve to a node with the global id given.");
    const Json& value = ghf_member(variables, "value");
    std::optional<Json> stored;
    // The value key depends on the field kind, and only ids are accepted. The counter rises only
    // when the value is stored.
    if (field->type == "ProjectV2SingleSelectField") stored = s_.stored_value(*field, ghf_member(value, "singleSelectOptionId"), false);
    else if (field->type == "ProjectV2IterationField") stored = s_.stored_value(*field, ghf_member(value, "iterationId"), false);
    else if (field->data_type == "NUMBER") stored = s_.stored_value(*field, ghf_member(value, "number"), false);
    else stored = s_.stored_value(*field, ghf_member(value, "text"), false);
    if (!stored) return ghf_graphql_error("UNPROCESSABLE", "The value does not fit the field '" + field->name + "'.");
    item->values[field->id] = *stored;
    ++s_.counters.field_sets;
    return Json{{"data", Json{{"updateProjectV2ItemFieldValue", Json{{"projectV2Item", Json{{"id", item->id}}}}}}}};
  }

  FakeGitHub::State& s_;
  std::string api_;
};

GhfReply ghf_fault(FakeGitHubFault fault) {
  switch (fault) {
    case FakeGitHubFault::QuotaExhausted:
      // The reset header carries the current time in seconds, so a client that waits until the
      // reset does not wait at all.
      return GhfReply{403,
                      {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(static_cast<long long>(core::unix_seconds(core::now())))}},
                      Json{{"message", "API rate limit exceeded for user ID 1."}}};
    case FakeGitHubFault::TooManyRequests:
      return GhfReply{429, {{"retry-after", "1"}}, Json{{"message", "You have exceeded a secondary rate limit."}}};
    case FakeGitHubFault::GraphqlRateLimited:
      return ghf_json(200, ghf_graphql_error("RATE_LIMITED", "API rate limit exceeded for user ID 1."));
    case FakeGitHubFault::ServerError:
      return ghf_message(502, "Server Error");
    case FakeGitHubFault::SignInRedirect:
      return GhfReply{302, {{"Location", "https://github.com/login"}}, Json(), "<html><body>Sign in to GitHub</body></html>"};
  }
  return ghf_message(500, "fake github: unknown fault");
}

}  // namespace

void FakeGitHub::handle(const NetFakeRequest& request, NetFakeConnection& connection) {
  // The delay is read under the lock but slept outside it, so other connections are served
  // meanwhile.
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    delay = state_->delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  std::string path = request.target;
  std::map<std::string, std::string> query;
  // A later duplicate name overwrites an earlier one, and a pair without '=' gets an empty value.
  // Pairs that fail to decode are dropped.
  if (auto mark = path.find('?'); mark != std::string::npos) {
    for (const auto& pair : core::split(path.substr(mark + 1), '&')) {
      auto eq = pair.find('=');
      auto name = http::percent_decode(pair.substr(0, eq), true);
      auto value = http::percent_decode(eq == std::string::npos ? "" : pair.substr(eq + 1), true);
      if (name && value) query[*name] = *value;
    }
    path.resize(mark);
  }
  const Json body = core::parse_json_or_discarded(request.body);
  const bool is_graphql = request.method == "POST" && path == "/graphql";
  // GraphQL requests are described by their query text, so a forced fault can target one operation
  // by name.
  const std::string described = is_graphql ? ghf_text(body, "query") : request.method + " " + request.target;

  GhfReply reply;
  bool lose_answer = false;
  std::chrono::milliseconds stall{0};
  {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    // Every request is counted, including refused credentials and forced faults.
    ++s.counters.requests;
    // The matching fault is found first but consumed only when the credentials pass, so a 401
    // leaves the queue unchanged.
    auto forced = std::find_if(s.forced.begin(), s.forced.end(),
                               [&](const GhfForced& f) { return described.find(f.match) != std::string::npos; });
    if (request.header("authorization") != "Bearer " + token_) {
      reply = ghf_message(401, "Bad credentials");
    } else if (forced != s.forced.end()) {
      reply = ghf_fault(forced->fault);
      if (--forced->count <= 0) s.forced.erase(forced);
    } else if (is_graphql) {
      // A body that is not a JSON object gets a PARSE GraphQL error, still with status 200.
      reply = ghf_json(200, body.is_object() ? GhfRouter(s, base_url()).graphql(ghf_text(body, "query"), ghf_member(body, "variables"))
                                             : ghf_graphql_error("PARSE", "Problems parsing JSON"));
    } else {
      // Only non-GET requests need a parsable body. A GET's unparsable body is passed on as null.
      if (request.method != "GET" && body.is_discarded()) {
        reply = ghf_message(400, "Problems parsing JSON");
      } else {
        reply = GhfRouter(s, base_url()).rest(request.method, path, query, body.is_discarded() ? Json() : body, lose_answer);
        // The pending stall is taken and cleared here, so only one create answer is lost.
        if (lose_answer) {
          stall = *s.lose_create;
          s.lose_create.reset();
        }
      }
    }
  }
  // The stall and close run after the lock is released, so other requests proceed while this
  // connection hangs. The created issue stays.
  if (lose_answer) {
    connection.stall(stall);
    connection.close_after();
    return;
  }
  NetFakeHeaders headers = reply.headers;
  headers.emplace_back("Content-Type", reply.html.empty() ? "application/json; charset=utf-8" : "text/html; charset=utf-8");
  connection.respond(reply.status, headers, reply.html.empty() ? reply.body.dump() : reply.html);
}

}  // namespace corvantis::testing
