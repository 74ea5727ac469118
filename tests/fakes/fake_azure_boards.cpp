/*
 * A stateful fake of a work-tracking and git-hosting REST service: projects whose process fixes
 * their work item types and states, teams with iterations, work items found through a small WIQL
 * parser, and repositories with refs, pull requests, threads and reviewers. handle() applies the
 * delay and queued forced replies, checks the Basic credential, then route() splits the path and
 * query and, holding mutex_, dispatches to answer methods that read and change the shared maps.
 * Seeding methods take the same lock; knobs make the next create stall without an answer or make
 * the next ref or pull lookup race with a concurrent change.
 */
#include "fakes/fake_azure_boards.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/http/request.h"

namespace corvantis::testing {

namespace {

using core::Json;

// batch_answer refuses a read that asks for more ids than this with 400.
constexpr std::size_t kBatchLimit = 200;
// The only relation a create accepts; its url names the new item's parent.
constexpr const char* kHierarchyReverse = "System.LinkTypes.Hierarchy-Reverse";

// Work item types per process. add_project rejects a process missing from this map, and
// create_answer refuses a type outside its process's list, compared with case.
const std::map<std::string, std::vector<std::string>>& boards_types() {
  static const std::map<std::string, std::vector<std::string>> types = {
      {"agile", {"Epic", "Feature", "User Story", "Task", "Bug"}},
      {"scrum", {"Epic", "Feature", "Product Backlog Item", "Task", "Bug"}},
      {"cmmi", {"Epic", "Feature", "Requirement", "Task", "Bug"}},
      {"basic", {"Epic", "Issue", "Task"}},
  };
  return types;
}

// States per process. front() is the state every new item starts in, and update_answer refuses a
// System.State that is not in the list.
const std::map<std::string, std::vector<std::string>>& boards_states() {
  static const std::map<std::string, std::vector<std::string>> states = {
      {"agile", {"New", "Active", "Resolved", "Closed", "Removed"}},
      {"scrum", {"New", "Approved", "Committed", "Done", "Removed"}},
      {"cmmi", {"Proposed", "Active", "Resolved", "Closed", "Removed"}},
      {"basic", {"To Do", "Doing", "Done"}},
  };
  return states;
}

// States that make update_answer stamp Microsoft.VSTS.Common.ClosedDate; the compare keeps case,
// and Resolved and Removed count as closed too.
bool boards_closed_state(const std::string& state) {
  return state == "Closed" || state == "Done" || state == "Resolved" || state == "Removed";
}

bool boards_iequal(std::string_view a, std::string_view b) { return core::to_lower(a) == core::to_lower(b); }

// The bound keeps ids to 17 digits, so std::stoll on them can never overflow a long long. No sign
// or space is accepted.
bool boards_digits(std::string_view text) {
  return !text.empty() && text.size() < 18 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Error bodies in the service's shape: type_key becomes typeKey and the last part of typeName.
Json boards_error(const std::string& message, const std::string& type_key = "InvalidArgumentValueException") {
  return Json{{"$id", "1"}, {"innerException", nullptr}, {"message", message}, {"typeName", "Microsoft.VisualStudio.Services.WebApi." + type_key},
              {"typeKey", type_key}, {"errorCode", 0}, {"eventId", 3000}};
}

// A date or date-time literal in seconds since the epoch, and whether it had a time part.
struct BoardsDate {
  double seconds = 0;
  bool has_time = false;
};

// Accepts YYYY-MM-DD, optionally followed by T or a space and HH:MM, optional :SS and a fraction,
// then nothing, Z or a six-character sign-hours-minutes zone. The result is UTC seconds since the
// epoch; any other text gives nullopt.
std::optional<BoardsDate> boards_parse_date(std::string_view text) {
  // Reads `count` digits starting at `at`; running past the end of the text gives nullopt instead
  // of reading out of range.
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  // The day digits at 8 and 9 were read successfully, so the text has at least ten characters and
  // reading text[4] and text[7] stays in range.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  // Rejects impossible calendar days, such as month 13 or the 31st of a 30-day month.
  if (!ymd.ok()) return std::nullopt;
  BoardsDate date;
  date.seconds = static_cast<double>(std::chrono::sys_days(ymd).time_since_epoch() / std::chrono::seconds(1));
  if (text.size() == 10) return date;
  // Ten characters is a bare date; anything longer must continue with T or a space before the
  // time.
  if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
  auto hour = digits(11, 2), minute = digits(14, 2);
  if (!hour || !minute || text[13] != ':') return std::nullopt;
  date.has_time = true;
  date.seconds += *hour * 3600.0 + *minute * 60.0;
  std::size_t at = 16;
  if (at < text.size() && text[at] == ':') {
    auto second = digits(at + 1, 2);
    if (!second) return std::nullopt;
    date.seconds += *second;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      double scale = 0.1;
      // Each fraction digit is weighted by a scale that shrinks tenfold: ".25" adds 2 × 0.1 + 5 ×
      // 0.01 = 0.25 seconds. The first non-digit ends the fraction and begins the zone.
      for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, scale /= 10)
        date.seconds += (text[at] - '0') * scale;
    }
  }
  std::string_view zone = text.substr(at);
  if (zone.empty() || zone == "Z") return date;
  auto zh = digits(at + 1, 2), zm = digits(at + 4, 2);
  // The zone must be exactly six characters, a sign then two hour and two minute digits; anything
  // else after the time gives nullopt.
  if ((zone[0] != '+' && zone[0] != '-') || zone.size() != 6 || !zh || !zm) return std::nullopt;
  double offset = *zh * 3600.0 + *zm * 60.0;
  // The offset moves local time back to UTC: 10:00 at +02:00 becomes 08:00, 7200 seconds fewer,
  // and a minus zone adds the offset instead.
  date.seconds += zone[0] == '+' ? -offset : offset;
  return date;
}

// The WIQL the adapters send: SELECT fields FROM WorkItems WHERE conditions [ORDER BY field [ASC|DESC]].
class BoardsWiql {
 public:
  // String keeps the literal text without quotes, Number the parsed double, and Project stands for
  // @project, which is resolved to project_ when the query is evaluated.
  struct Value {
    enum class Kind { String, Number, Project } kind = Kind::String;
    std::string text;
    double number = 0;
  };
  // And and Or nodes hold only children; a Compare node holds field, op and value.
  struct Node {
    enum class Kind { And, Or, Compare } kind = Kind::Compare;
    std::vector<Node> children;
    std::string field;
    std::string op;
    Value value;
  };

  // `project` is what @project stands for.
  BoardsWiql(std::string_view text, std::string project, bool time_precision)
      : text_(text), project_(std::move(project)), time_precision_(time_precision) {
    // Parsing happens entirely in the constructor, in the grammar's order. Any error throws
    // std::invalid_argument, which wiql_answer turns into a 400 answer.
    tokenize();
    expect_word("SELECT");
    field();
    while (accept(",")) field();
    expect_word("FROM");
    expect_word("WorkItems");
    if (accept_word("WHERE")) {
      where_ = or_expression();
      has_where_ = true;
    }
    if (accept_word("ORDER")) {
      expect_word("BY");
      order_field_ = field();
      if (accept_word("DESC"))
        descending_ = true;
      else
        accept_word("ASC");
    }
    // Tokens left over after the optional ORDER BY clause, such as a second sort field, make the
    // query invalid.
    if (pos_ != tokens_.size()) fail("unexpected '" + tokens_[pos_] + "'");
  }

  // Without WHERE every item matches, and wiql_answer scans items of every project, so a query
  // without a project condition returns items from all projects.
  bool matches(const FakeAzureWorkItem& item) const { return !has_where_ || evaluate(where_, item); }
  const std::string& order_field() const { return order_field_; }
  bool descending() const { return descending_; }

  // The value of a field of an item as the query sees it; null when the item has none.
  static Json field_value(const FakeAzureWorkItem& item, const std::string& field) {
    // These four come from the item's own members instead of its fields map; System.Parent is null
    // for an item without a parent.
    if (field == "System.Id") return item.id;
    if (field == "System.TeamProject") return item.project;
    if (field == "System.WorkItemType") return item.type;
    if (field == "System.Parent") return item.parent ? Json(*item.parent) : Json(nullptr);
    auto it = item.fields.find(field);
    return it == item.fields.end() ? Json(nullptr) : *it;
  }

  // The name must end in "Date" with at least one character before it: System.CreatedDate
  // qualifies, a field named just "Date" does not.
  static bool is_date_field(const std::string& field) {
    return field.size() > 4 && field.compare(field.size() - 4, 4, "Date") == 0;
  }

 private:
  // wiql_answer copies this message into the 400 body's message.
  [[noreturn]] void fail(const std::string& why) const {
    throw std::invalid_argument("TF51006: The query statement is not valid: " + why + ".");
  }

  // Bracketed field names keep their brackets and string literals keep only their opening quote,
  // so the parser can tell both apart from words. Operators, parentheses and commas become their
  // own tokens; anything else runs to the next space or separator.
  void tokenize() {
    std::size_t i = 0;
    while (i < text_.size()) {
      char c = text_[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (c == '[') {
        auto end = text_.find(']', i);
        if (end == std::string::npos) fail("unclosed field name");
        tokens_.push_back(text_.substr(i, end - i + 1));
        i = end + 1;
      } else if (c == '\'') {
        std::string literal = "'";
        for (++i;; ++i) {
          if (i >= text_.size()) fail("unclosed string");
          if (text_[i] == '\'') {
            // A doubled quote inside a literal stands for one quote, so 'it''s' becomes the token
            // "'it's".
            if (i + 1 < text_.size() && text_[i + 1] == '\'') {
              literal += '\'';
              ++i;
              continue;
            }
            ++i;
            break;
          }
          literal += text_[i];
        }
        tokens_.push_back(literal);
      } else if (c == '>' || c == '<' || c == '=') {
        // Two-character operators are >=, <=, ==, and <>; "==" is tokenized but primary() refuses
        // it as unsupported.
        std::size_t length = (i + 1 < text_.size() && (text_[i + 1] == '=' || (c == '<' && text_[i + 1] == '>'))) ? 2 : 1;
        tokens_.push_back(text_.substr(i, length));
        i += length;
      } else if (c == '(' || c == ')' || c == ',') {
        tokens_.push_back(std::string(1, c));
        ++i;
      } else {
        std::size_t start = i;
        // Word tokens carry keywords, @project and numbers.
        while (i < text_.size() && !std::isspace(static_cast<unsigned char>(text_[i])) && std::string_view("[]'()<>=,").find(text_[i]) == std::string_view::npos)
          ++i;
        tokens_.push_back(text_.substr(start, i - start));
      }
    }
  }

  bool accept(std::string_view token) {
    if (pos_ < tokens_.size() && tokens_[pos_] == token) return ++pos_, true;
    return false;
  }
  // Keywords compare without case, so "select" and "Where" are accepted.
  bool accept_word(std::string_view word) {
    if (pos_ < tokens_.size() && boards_iequal(tokens_[pos_], word)) return ++pos_, true;
    return false;
  }
  void expect_word(std::string_view word) {
    if (!accept_word(word)) fail("expected " + std::string(word));
  }
  // Returns the name without its brackets: "[System.State]" gives "System.State".
  std::string field() {
    if (pos_ >= tokens_.size() || tokens_[pos_].front() != '[') fail("expected a field name");
    std::string name = tokens_[pos_++];
    return name.substr(1, name.size() - 2);
  }

  // OR binds more loosely than AND, so "A OR B AND C" parses as A OR (B AND C); a lone operand is
  // returned unwrapped.
  Node or_expression() {
    Node first = and_expression();
    if (pos_ >= tokens_.size() || !boards_iequal(tokens_[pos_], "OR")) return first;
    Node node{Node::Kind::Or, {std::move(first)}};
    while (accept_word("OR")) node.children.push_back(and_expression());
    return node;
  }
  Node and_expression() {
    Node first = primary();
    if (pos_ >= tokens_.size() || !boards_iequal(tokens_[pos_], "AND")) return first;
    Node node{Node::Kind::And, {std::move(first)}};
    while (accept_word("AND")) node.children.push_back(primary());
    return node;
  }
  // Either a parenthesised expression or one comparison of a field, an operator and a value.
  Node primary() {
    if (accept("(")) {
      Node inner = or_expression();
      if (!accept(")")) fail("expected ')'");
      return inner;
    }
    Node node;
    node.field = field();
    if (pos_ >= tokens_.size()) fail("expected an operator");
    node.op = tokens_[pos_++];
    if (node.op != "=" && node.op != "<>" && node.op != ">=" && node.op != "<=" && node.op != ">" && node.op != "<")
      fail("unsupported operator '" + node.op + "'");
    if (pos_ >= tokens_.size()) fail("expected a value");
    const std::string& token = tokens_[pos_++];
    // The token still carries its opening quote, which substr(1) drops. A literal compared with a
    // date field is checked here, so a bad date fails the whole query instead of just not
    // matching.
    if (token.front() == '\'') {
      node.value.text = token.substr(1);
      if (is_date_field(node.field)) {
        auto date = boards_parse_date(node.value.text);
        if (!date) fail("'" + node.value.text + "' is not a date");
        // A time part is allowed only when the request carried timePrecision=true.
        if (date->has_time && !time_precision_)
          throw std::invalid_argument("VS402625: Dates in a query must not have a time part unless the query is sent with "
                                      "time precision: '" + node.value.text + "'.");
      }
    } else if (boards_iequal(token, "@project")) {
      node.value.kind = Value::Kind::Project;
    } else {
      // Any other token must be a number that std::stod consumes completely: "12" passes, "12abc"
      // stops early and fails.
      try {
        std::size_t used = 0;
        node.value.number = std::stod(token, &used);
        if (used != token.size()) throw std::invalid_argument(token);
      } catch (const std::exception&) {
        fail("'" + token + "' is not a value");
      }
      node.value.kind = Value::Kind::Number;
    }
    return node;
  }

  // `order` is the sign of actual against expected; the last branch is "<", since primary() admits
  // only the six operators.
  static bool compare(int order, const std::string& op) {
    if (op == "=") return order == 0;
    if (op == "<>") return order != 0;
    if (op == ">=") return order >= 0;
    if (op == "<=") return order <= 0;
    if (op == ">") return order > 0;
    return order < 0;
  }

  bool evaluate(const Node& node, const FakeAzureWorkItem& item) const {
    if (node.kind == Node::Kind::And)
      return std::all_of(node.children.begin(), node.children.end(), [&](const Node& c) { return evaluate(c, item); });
    if (node.kind == Node::Kind::Or)
      return std::any_of(node.children.begin(), node.children.end(), [&](const Node& c) { return evaluate(c, item); });
    Json actual = field_value(item, node.field);
    // An item without the field matches only "<>", so [X] = '' never matches an item that lacks X.
    if (actual.is_null()) return node.op == "<>";
    if (node.value.kind == Value::Kind::Number) {
      // A numeric literal never matches a non-numeric value, whatever the operator.
      if (!actual.is_number()) return false;
      double a = actual.get<double>();
      return compare(a < node.value.number ? -1 : a > node.value.number ? 1 : 0, node.op);
    }
    std::string expected = node.value.kind == Value::Kind::Project ? project_ : node.value.text;
    // Non-string values are compared by their JSON text, so the number 7 compares as "7".
    std::string text = actual.is_string() ? actual.get<std::string>() : actual.dump();
    // Date fields compare as instants, so differently written zones of the same moment are equal;
    // an unparsable value on either side matches nothing.
    if (is_date_field(node.field)) {
      auto a = boards_parse_date(text);
      auto b = boards_parse_date(expected);
      if (!a || !b) return false;
      return compare(a->seconds < b->seconds ? -1 : a->seconds > b->seconds ? 1 : 0, node.op);
    }
    // String comparisons ignore case, as the service's do.
    int order = core::to_lower(text).compare(core::to_lower(expected));
    return compare(order, node.op);
  }

  std::string text_;
  std::string project_;
  bool time_precision_;
  std::vector<std::string> tokens_;
  // Index of the next unread token during parsing.
  std::size_t pos_ = 0;
  // Meaningful only when has_where_ is set.
  Node where_;
  bool has_where_ = false;
  std::string order_field_;
  bool descending_ = false;
};

// Splits on '&' and percent-decodes names and values. A part without '=' maps to an empty value, a
// part that fails to decode is kept raw, and a repeated name keeps its last value.
std::map<std::string, std::string> boards_query(std::string_view query) {
  std::map<std::string, std::string> values;
  for (const auto& pair : core::split(query, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = pair.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    values[http::percent_decode(name, true).value_or(name)] = http::percent_decode(value, true).value_or(value);
  }
  return values;
}

}  // namespace

// The server calls handle() on its own threads, one request at a time per connection.
FakeAzureBoards::FakeAzureBoards(std::string org, std::string pat)
    : org_(std::move(org)),
      pat_(std::move(pat)),
      server_([this](const NetFakeRequest& request, NetFakeConnection& connection) { handle(request, connection); }) {}

// Re-adding a project keeps its id, teams and repositories but changes its process; every project
// gets a default team named "<project> Team".
void FakeAzureBoards::add_project(const std::string& project, const std::string& process) {
  std::lock_guard lock(mutex_);
  if (!boards_types().count(process)) throw std::invalid_argument("unknown process " + process);
  Project& entry = projects_[project];
  entry.process = process;
  if (entry.id.empty()) entry.id = new_guid();
  entry.teams[project + " Team"];
}

void FakeAzureBoards::add_team(const std::string& project, const std::string& team) {
  std::lock_guard lock(mutex_);
  auto it = projects_.find(project);
  if (it == projects_.end()) throw std::invalid_argument("unknown project " + project);
  it->second.teams[team];
}

// The team must already exist. A missing id is taken from a counter, formatted as a GUID-shaped
// string, and a missing path defaults to "<project>\<name>".
std::string FakeAzureBoards::add_iteration(const std::string& project, const std::string& team, FakeAzureIteration iteration) {
  std::lock_guard lock(mutex_);
  auto it = projects_.find(project);
  if (it == projects_.end() || !it->second.teams.count(team)) throw std::invalid_argument("unknown team " + team);
  if (iteration.id.empty()) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", next_iteration_++);
    iteration.id = id;
  }
  if (iteration.path.empty()) iteration.path = project + "\\" + iteration.name;
  it->second.teams[team].iterations.push_back(iteration);
  return iteration.id;
}

// Seeding skips the checks a create request gets: type, title, iteration path and parent are not
// validated. The given fields override the default state, area path and iteration path.
long long FakeAzureBoards::add_work_item(const std::string& project, const std::string& type, const Json& fields,
                                         std::optional<long long> parent) {
  std::lock_guard lock(mutex_);
  auto it = projects_.find(project);
  if (it == projects_.end()) throw std::invalid_argument("unknown project " + project);
  FakeAzureWorkItem item;
  item.project = project;
  item.type = type;
  item.parent = parent;
  item.fields = Json{{"System.State", boards_states().at(it->second.process).front()},
                     {"System.AreaPath", project},
                     {"System.IterationPath", project}};
  for (const auto& [name, value] : fields.items()) item.fields[name] = value;
  return insert_item(std::move(item));
}

// Callers hold mutex_. Ids grow from next_id_; System.TeamProject and System.WorkItemType are
// always rewritten from the item's members, and System.CreatedDate is set to now only when absent.
long long FakeAzureBoards::insert_item(FakeAzureWorkItem item) {
  item.id = next_id_++;
  item.fields["System.TeamProject"] = item.project;
  item.fields["System.WorkItemType"] = item.type;
  if (!item.fields.contains("System.CreatedDate")) item.fields["System.CreatedDate"] = core::iso_utc_millis_z(core::now());
  long long id = item.id;
  items_.emplace(id, std::move(item));
  return id;
}

std::optional<FakeAzureWorkItem> FakeAzureBoards::work_item(long long id) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeAzureWorkItem> FakeAzureBoards::work_items(const std::string& project) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeAzureWorkItem> out;
  for (const auto& [id, item] : items_)
    if (item.project == project) out.push_back(item);
  return out;
}

FakeAzureCounters FakeAzureBoards::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

void FakeAzureBoards::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

// Queues `count` copies. `match` is a substring of "METHOD target", query included, and an empty
// match fits every request; handle() takes the first queued entry that fits, so entries for
// different routes can wait side by side.
void FakeAzureBoards::force_next(int count, const FakeTrackerReply& reply, std::string match) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) forced_.push_back(Forced{reply, match});
}

// A 429 throttling answer with a Retry-After header in whole seconds.
FakeTrackerReply FakeAzureBoards::rate_limited(int retry_after_seconds) {
  return FakeTrackerReply::json(429, boards_error("TF400733: The request has been throttled.", "RequestBlockedException"),
                                {{"Retry-After", std::to_string(retry_after_seconds)}});
}

FakeTrackerReply FakeAzureBoards::unavailable() {
  return FakeTrackerReply::json(503, boards_error("The service is temporarily unavailable.", "ServiceUnavailableException"));
}

// A 302 answer with an HTML body and a Location header, the shape a redirect to interactive
// sign-in takes.
FakeTrackerReply FakeAzureBoards::redirect_to_sign_in() {
  return FakeTrackerReply::text(302, "<html><head><title>Object moved</title></head><body>Object moved to <a href=\"https://spsprodweu5.vssps.visualstudio.com/_signin\">here</a>.</body></html>",
                                {{"Content-Type", "text/html; charset=utf-8"},
                                 {"Location", "https://spsprodweu5.vssps.visualstudio.com/_signin?realm=dev.azure.com"}});
}

// A 203 answer with an HTML sign-in page; handle() also answers this to any request without the
// right credential.
FakeTrackerReply FakeAzureBoards::sign_in_page() {
  return FakeTrackerReply::text(203, "<!DOCTYPE html><html><head><title>Azure DevOps Services | Sign In</title></head>"
                                     "<body>Sign in to your account</body></html>",
                                {{"Content-Type", "text/html; charset=utf-8"}});
}

// The next work item create stalls for `stall` and then closes without an answer; `performed`
// decides whether the item is stored before that happens.
void FakeAzureBoards::lose_next_create(std::chrono::milliseconds stall, bool performed) {
  std::lock_guard lock(mutex_);
  lose_next_create_ = LostCreate{stall, performed};
}

// mutex_ is held only to read the delay and pop a forced reply; the sleep and the answer happen
// outside it, so other connections keep being served.
void FakeAzureBoards::handle(const NetFakeRequest& request, NetFakeConnection& connection) {
  std::chrono::milliseconds delay;
  std::optional<FakeTrackerReply> forced;
  {
    std::lock_guard lock(mutex_);
    delay = delay_;
    const std::string line = request.method + " " + request.target;
    auto it = std::find_if(forced_.begin(), forced_.end(),
                           [&](const Forced& f) { return line.find(f.match) != std::string::npos; });
    if (it != forced_.end()) {
      forced = it->reply;
      forced_.erase(it);
    }
  }
  // The delay applies to every request, including forced and unauthenticated ones.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (forced) {
    // A forced reply with a stall sends nothing and closes the connection once the stall ends.
    if (forced->stall.count() > 0) {
      connection.stall(forced->stall);
      connection.close_after();
      return;
    }
    connection.respond(forced->status, forced->headers, forced->body);
    return;
  }
  // Checked after forced replies, so those reach clients that send no credential. The expected
  // value is Basic with the base64 of ":" followed by the PAT, an empty user name; anything else
  // gets the 203 sign-in page instead of a 401.
  if (request.header("authorization") != "Basic " + core::base64_encode(":" + pat_)) {
    FakeTrackerReply page = sign_in_page();
    connection.respond(page.status, page.headers, page.body);
    return;
  }
  Answer answer;
  // Any exception escaping route() becomes a 500 answer whose message starts with "fake:".
  try {
    answer = route(request);
  } catch (const std::exception& e) {
    answer = Answer{500, boards_error(std::string("fake: ") + e.what(), "UnexpectedException")};
  }
  // Only create_answer sets stall_after, and only while a lost create is pending. The pending loss
  // is consumed here under the lock, so exactly one create is lost per lose_next_create() call.
  if (answer.stall_after) {
    std::chrono::milliseconds stall{0};
    {
      std::lock_guard lock(mutex_);
      if (lose_next_create_) stall = lose_next_create_->stall;
      lose_next_create_.reset();
    }
    connection.stall(stall);
    connection.close_after();
    return;
  }
  connection.respond(answer.status, {{"Content-Type", "application/json; charset=utf-8"}}, answer.body.dump());
}

// Segments are split on '/' and percent-decoded one by one, so an encoded slash stays inside its
// segment. The path must start with org, then a project, then at least one more segment.
FakeAzureBoards::Answer FakeAzureBoards::route(const NetFakeRequest& request) {
  const auto question = request.target.find('?');
  const std::string path = request.target.substr(0, question);
  const auto query = boards_query(question == std::string::npos ? "" : request.target.substr(question + 1));
  std::vector<std::string> segments;
  for (const auto& raw : core::split(path, '/')) {
    if (raw.empty()) continue;
    auto decoded = http::percent_decode(raw, false);
    if (!decoded) return {400, boards_error("malformed path")};
    segments.push_back(*decoded);
  }
  // The api-version is checked before the organization and project, so a wrong or missing version
  // answers 400 even for an unknown organization.
  auto version = query.find("api-version");
  if (version == query.end() || version->second != "7.0")
    return {400, boards_error("VS800075: The project-level api-version 7.0 is required.", "VssVersionNotSpecifiedException")};
  if (segments.size() < 3 || segments[0] != org_) return {404, boards_error("The resource cannot be found.")};

  // The lock is held for the rest of the request, including every answer helper, which read and
  // change the shared maps without locking themselves.
  std::lock_guard lock(mutex_);
  const std::string project_name = segments[1];
  auto project = projects_.find(project_name);
  if (project == projects_.end())
    return {404, boards_error("TF200016: The following project does not exist: " + project_name +
                                  ". Verify that the name of the project is correct and that the project exists.",
                              "ProjectDoesNotExistWithNameException")};
  std::vector<std::string> rest(segments.begin() + 2, segments.end());
  const std::string& method = request.method;
  // A pattern matches only when it has as many parts as `rest`; an empty part matches any segment.
  auto is = [&](std::initializer_list<const char*> parts) {
    if (rest.size() != parts.size()) return false;
    std::size_t i = 0;
    for (const char* part : parts) {
      if (*part && rest[i] != part) return false;
      ++i;
    }
    return true;
  };

  // Repository routes go out before the body is parsed; repos_route parses it itself.
  if (rest.size() >= 3 && boards_iequal(rest[0], "_apis") && boards_iequal(rest[1], "git") &&
      boards_iequal(rest[2], "repositories"))
    return repos_route(project_name, rest, request, query);
  if (method == "GET" && is({"_apis", "wit", "workitemtypes"})) return types_answer(project->second);
  // The team name is the first segment after the project: for
  // /org/Proj/Proj%20Team/_apis/work/teamsettings/iterations, rest[0] decodes to "Proj Team".
  if (method == "GET" && is({"", "_apis", "work", "teamsettings", "iterations"})) return iterations_answer(project->second, rest[0]);
  // An empty body becomes a null JSON value. An invalid body answers 400 before any route below is
  // matched, so even an unknown route answers 400 then, not 404.
  Json body = request.body.empty() ? Json() : core::parse_json_or_discarded(request.body);
  if (body.is_discarded()) return {400, boards_error("The request body is not valid JSON.")};
  if (method == "POST" && is({"_apis", "wit", "wiql"})) {
    auto precision = query.find("timePrecision");
    // timePrecision, compared without case, decides whether date literals may carry a time.
    return wiql_answer(project_name, body, precision != query.end() && boards_iequal(precision->second, "true"));
  }
  if (method == "POST" && is({"_apis", "wit", "workitemsbatch"})) return batch_answer(body);
  if (is({"_apis", "wit", "workitems", ""})) {
    // A '$' before the type marks a create: "$User%20Story" has been decoded to "$User Story",
    // giving the type "User Story". GET reads with an optional comma-separated fields list; PATCH
    // updates.
    if (method == "POST" && !rest[3].empty() && rest[3][0] == '$') return create_answer(project_name, rest[3].substr(1), request);
    if (method == "GET") {
      auto fields = query.find("fields");
      return read_answer(rest[3], fields == query.end() ? std::vector<std::string>{} : core::split(fields->second, ','));
    }
    if (method == "PATCH") return update_answer(rest[3], request);
  }
  return {404, boards_error("The resource cannot be found.")};
}

FakeAzureBoards::Answer FakeAzureBoards::types_answer(const Project& project) const {
  Json value = Json::array();
  for (const auto& type : boards_types().at(project.process)) value.push_back(Json{{"name", type}, {"referenceName", "Microsoft.VSTS.WorkItemTypes." + type}});
  return {200, Json{{"count", value.size()}, {"value", value}}};
}

// An empty start or finish date is answered as null; the url carries the organization but not the
// project or team.
FakeAzureBoards::Answer FakeAzureBoards::iterations_answer(const Project& project, const std::string& team) const {
  auto it = project.teams.find(team);
  if (it == project.teams.end())
    return {404, boards_error("The team with id or name '" + team + "' does not exist.", "TeamNotFoundException")};
  Json value = Json::array();
  for (const auto& iteration : it->second.iterations) {
    Json attributes = Json::object();
    attributes["startDate"] = iteration.start_date.empty() ? Json(nullptr) : Json(iteration.start_date);
    attributes["finishDate"] = iteration.finish_date.empty() ? Json(nullptr) : Json(iteration.finish_date);
    attributes["timeFrame"] = iteration.time_frame;
    value.push_back(Json{{"id", iteration.id}, {"name", iteration.name}, {"path", iteration.path}, {"attributes", attributes},
                         {"url", base_url() + "/" + org_ + "/_apis/work/teamsettings/iterations/" + iteration.id}});
  }
  return {200, Json{{"count", value.size()}, {"value", value}}};
}

// Items are scanned across every project in ascending id order, which is the result's order when
// the query has no ORDER BY.
FakeAzureBoards::Answer FakeAzureBoards::wiql_answer(const std::string& project, const Json& body, bool time_precision) {
  if (!body.is_object() || !body.contains("query") || !body["query"].is_string())
    return {400, boards_error("The query text is missing.")};
  std::optional<BoardsWiql> wiql;
  try {
    wiql.emplace(body["query"].get<std::string>(), project, time_precision);
  } catch (const std::invalid_argument& e) {
    return {400, boards_error(e.what(), "WorkItemTrackingQueryInvalidSyntaxException")};
  }
  std::vector<const FakeAzureWorkItem*> found;
  for (const auto& [id, item] : items_)
    if (wiql->matches(item)) found.push_back(&item);
  if (!wiql->order_field().empty()) {
    const std::string field = wiql->order_field();
    const bool descending = wiql->descending();
    // stable_sort keeps ascending id order among equal values. Items without the field go last in
    // both directions, because the null check runs before `descending` is applied.
    std::stable_sort(found.begin(), found.end(), [&](const FakeAzureWorkItem* a, const FakeAzureWorkItem* b) {
      Json va = BoardsWiql::field_value(*a, field), vb = BoardsWiql::field_value(*b, field);
      if (va.is_null() || vb.is_null()) return !va.is_null() && vb.is_null();  // items without a value last
      bool less = false, greater = false;
      if (BoardsWiql::is_date_field(field) && va.is_string() && vb.is_string()) {
        auto da = boards_parse_date(va.get<std::string>()), db = boards_parse_date(vb.get<std::string>());
        // A date string that does not parse sorts as 0 seconds, before every valid date in
        // ascending order.
        double sa = da ? da->seconds : 0, sb = db ? db->seconds : 0;
        less = sa < sb, greater = sa > sb;
      } else {
        // Other values use nlohmann-style JSON ordering, so numbers compare numerically and
        // strings by bytes, with case.
        less = va < vb, greater = vb < va;
      }
      return descending ? greater : less;
    });
  }
  // Only queries that parsed are counted.
  ++counters_.queries;
  Json work_items = Json::array();
  for (const auto* item : found)
    work_items.push_back(Json{{"id", item->id}, {"url", base_url() + "/" + org_ + "/_apis/wit/workItems/" + std::to_string(item->id)}});
  return {200, Json{{"queryType", "flat"}, {"queryResultType", "workItem"}, {"asOf", core::iso_utc_millis_z(core::now())},
                    {"columns", Json::array({Json{{"referenceName", "System.Id"}, {"name", "ID"}}})}, {"workItems", work_items}}};
}

// rev is 1 plus the number of history entries, so each update that adds System.History raises it
// by one. With no field list, every stored field is returned plus System.Parent; with one, only
// listed fields that have a value.
Json FakeAzureBoards::item_json(const FakeAzureWorkItem& item, const std::vector<std::string>& fields) const {
  Json selected = Json::object();
  if (fields.empty()) {
    selected = item.fields;
    if (item.parent) selected["System.Parent"] = *item.parent;
  } else {
    for (const auto& name : fields) {
      Json value = BoardsWiql::field_value(item, name);
      if (!value.is_null()) selected[name] = value;
    }
  }
  return Json{{"id", item.id}, {"rev", 1 + static_cast<int>(item.history.size())}, {"fields", selected},
              {"url", base_url() + "/" + org_ + "/_apis/wit/workItems/" + std::to_string(item.id)}};
}

// Unknown ids are left out of the answer without an error, and answers follow the order of the
// ids. A non-integer id stops the read with 400 and no read is counted.
FakeAzureBoards::Answer FakeAzureBoards::batch_answer(const Json& body) {
  if (!body.is_object() || !body.contains("ids") || !body["ids"].is_array())
    return {400, boards_error("The ids of the work items to read are missing.")};
  // Asking for 201 ids answers 400 even when most of them exist.
  if (body["ids"].size() > kBatchLimit)
    return {400, boards_error("VS403474: A batch read may ask for at most 200 work items; " + std::to_string(body["ids"].size()) +
                              " were asked for.")};
  std::vector<std::string> fields;
  if (body.contains("fields") && body["fields"].is_array())
    for (const auto& field : body["fields"])
      if (field.is_string()) fields.push_back(field.get<std::string>());
  Json value = Json::array();
  for (const auto& id : body["ids"]) {
    if (!id.is_number_integer()) return {400, boards_error("Work item ids must be integers.")};
    auto it = items_.find(id.get<long long>());
    if (it != items_.end()) value.push_back(item_json(it->second, fields));
  }
  ++counters_.reads;
  return {200, Json{{"count", value.size()}, {"value", value}}};
}

// The project's root path is always known; otherwise the path must equal, ignoring case, an
// iteration path of one of the project's teams.
bool FakeAzureBoards::iteration_known(const std::string& project, const std::string& path) const {
  if (boards_iequal(path, project)) return true;
  for (const auto& [name, team] : projects_.at(project).teams)
    for (const auto& iteration : team.iterations)
      if (boards_iequal(iteration.path, path)) return true;
  return false;
}

// Checks run in this order: content type, work item type, pending lost create, patch document,
// title and iteration path. The first failure answers and nothing is stored.
FakeAzureBoards::Answer FakeAzureBoards::create_answer(const std::string& project, const std::string& type,
                                                       const NetFakeRequest& request) {
  if (request.header("content-type").rfind("application/json-patch+json", 0) != 0)
    return {415, boards_error("VS403366: The request content type must be application/json-patch+json.", "UnsupportedMediaTypeException")};
  const Project& entry = projects_.at(project);
  const auto& types = boards_types().at(entry.process);
  if (std::find(types.begin(), types.end(), type) == types.end())
    return {404, boards_error("VS402323: Work item type " + type + " does not exist in project " + project +
                                  " or you do not have permission to access it.",
                              "WorkItemTypeNotFoundException")};
  // An unperformed loss stalls before the body is read, so the item is never stored and creates is
  // not counted.
  if (lose_next_create_ && !lose_next_create_->performed) return Answer{0, nullptr, true};
  Json ops = core::parse_json_or_discarded(request.body);
  if (!ops.is_array()) return {400, boards_error("You must pass a valid patch document in the body of the request.")};

  FakeAzureWorkItem item;
  item.project = project;
  item.type = type;
  item.fields = Json{{"System.State", boards_states().at(entry.process).front()}, {"System.AreaPath", project}, {"System.IterationPath", project}};
  // A parent relation's url must be this fake's own work item url followed only by digits of an
  // existing item.
  const std::string parent_prefix = base_url() + "/" + org_ + "/_apis/wit/workItems/";
  for (const auto& op : ops) {
    if (!op.is_object() || op.value("op", "") != "add" || !op.contains("path") || !op["path"].is_string())
      return {400, boards_error("You must pass a valid patch document in the body of the request.")};
    const std::string path = op["path"].get<std::string>();
    const Json value = op.value("value", Json());
    if (path.rfind("/fields/", 0) == 0) {
      item.fields[path.substr(8)] = value;
    } else if (path == "/relations/-") {
      if (!value.is_object() || value.value("rel", "") != kHierarchyReverse)
        return {400, boards_error("VS402625: Unsupported relation.")};
      const std::string url = value.value("url", "");
      const std::string id_text = url.rfind(parent_prefix, 0) == 0 ? url.substr(parent_prefix.size()) : "";
      if (id_text.empty() || !std::all_of(id_text.begin(), id_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          !items_.count(std::stoll(id_text)))
        return {400, boards_error("TF401349: An unexpected error has occurred, please verify your request and try again. Relation url '" +
                                  url + "' is not a work item of this organization.")};
      // A second parent relation in the same patch is refused.
      if (item.parent) return {400, boards_error("TF201036: You cannot add a Parent link to this work item because a work item can have only one Parent link.")};
      item.parent = std::stoll(id_text);
    } else {
      return {400, boards_error("Unsupported patch path " + path + ".")};
    }
  }
  // Title is required and must contain more than whitespace.
  const Json title = item.fields.value("System.Title", Json());
  if (!title.is_string() || core::trim(title.get<std::string>()).empty())
    return {400, boards_error("TF401320: Rule Error for field Title. Error code: Required, InvalidEmpty.", "RuleValidationException")};
  // The iteration path defaults to the project name, which iteration_known() always accepts; an
  // explicit path must be known.
  const Json iteration = item.fields["System.IterationPath"];
  if (!iteration.is_string() || !iteration_known(project, iteration.get<std::string>()))
    return {400, boards_error("TF401347: Invalid tree name given for work item -1, field 'System.IterationPath'.",
                              "WorkItemTrackingTreeNodeNotFoundException")};
  long long id = insert_item(std::move(item));
  ++counters_.creates;
  Answer answer{200, item_json(items_.at(id), {})};
  // A performed loss stores and counts the item, but handle() replaces this answer with a stall,
  // so the client cannot tell the create succeeded.
  answer.stall_after = lose_next_create_.has_value();
  return answer;
}

// The id must be plain digits; an unknown id answers 404.
FakeAzureBoards::Answer FakeAzureBoards::read_answer(const std::string& id_text, const std::vector<std::string>& fields) {
  if (id_text.empty() || !std::all_of(id_text.begin(), id_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {400, boards_error("The work item id '" + id_text + "' is not valid.")};
  auto it = items_.find(std::stoll(id_text));
  if (it == items_.end())
    return {404, boards_error("TF401232: Work item " + id_text + " does not exist, or you do not have permissions to read it.",
                              "WorkItemUnauthorizedAccessException")};
  ++counters_.reads;
  return {200, item_json(it->second, fields)};
}

// Changes go to a copy that is stored only after every operation passed, so a refused patch leaves
// the item and every pull request link unchanged.
FakeAzureBoards::Answer FakeAzureBoards::update_answer(const std::string& id_text, const NetFakeRequest& request) {
  if (request.header("content-type").rfind("application/json-patch+json", 0) != 0)
    return {415, boards_error("VS403366: The request content type must be application/json-patch+json.", "UnsupportedMediaTypeException")};
  if (id_text.empty() || !std::all_of(id_text.begin(), id_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {400, boards_error("The work item id '" + id_text + "' is not valid.")};
  auto it = items_.find(std::stoll(id_text));
  if (it == items_.end())
    return {404, boards_error("TF401232: Work item " + id_text + " does not exist, or you do not have permissions to read it.",
                              "WorkItemUnauthorizedAccessException")};
  Json ops = core::parse_json_or_discarded(request.body);
  if (!ops.is_array()) return {400, boards_error("You must pass a valid patch document in the body of the request.")};
  FakeAzureWorkItem updated = it->second;
  const auto& states = boards_states().at(projects_.at(updated.project).process);
  std::vector<FakeAzurePull*> linked_pulls;
  for (const auto& op : ops) {
    const std::string path = op.is_object() ? op.value("path", "") : "";
    // An added artifact link is compared, ignoring case, with each pull request's artifact id
    // built by pull_artifact(); linking the same item to the same pull request twice answers 400.
    if (path == "/relations/-" && op.value("op", "") == "add") {
      // A pull request's artifact link: the work item then shows among the pull request's work items.
      const Json value = op.value("value", Json());
      const std::string url = value.is_object() ? value.value("url", "") : "";
      if (!value.is_object() || value.value("rel", "") != "ArtifactLink")
        return {400, boards_error("VS402625: Unsupported relation.")};
      auto pull = std::find_if(pulls_.begin(), pulls_.end(), [&](const auto& entry) {
        return boards_iequal(url, pull_artifact(entry.second.project, entry.second.repo_id, entry.first));
      });
      if (pull == pulls_.end())
        return {400, boards_error("TF401349: An unexpected error has occurred, please verify your request and try again. Artifact '" +
                                  url + "' was not found.")};
      auto& items = pull->second.pull.work_items;
      if (std::find(items.begin(), items.end(), updated.id) != items.end())
        return {400, boards_error("TF201035: The link to artifact '" + url + "' already exists.")};
      linked_pulls.push_back(&pull->second.pull);
      continue;
    }
    if (!op.is_object() || (op.value("op", "") != "add" && op.value("op", "") != "replace") || path.rfind("/fields/", 0) != 0)
      return {400, boards_error("You must pass a valid patch document in the body of the request.")};
    const std::string field = path.substr(8);
    const Json value = op.value("value", Json());
    // History is appended to the item's history list instead of being stored as a field, which
    // raises the rev reported by item_json.
    if (field == "System.History") {
      updated.history.push_back(value.is_string() ? value.get<std::string>() : value.dump());
      continue;
    }
    if (field == "System.State") {
      if (!value.is_string() || std::find(states.begin(), states.end(), value.get<std::string>()) == states.end())
        return {400, boards_error("TF401320: Rule Error for field State. Error code: Required, HasValues, LimitedToValues.",
                                  "RuleValidationException")};
      // Setting a closed state stamps ClosedDate with the current time; a later open state does
      // not clear it.
      if (boards_closed_state(value.get<std::string>()))
        updated.fields["Microsoft.VSTS.Common.ClosedDate"] = core::iso_utc_millis_z(core::now());
    }
    updated.fields[field] = value;
  }
  // Links are recorded only now, after every operation passed.
  for (FakeAzurePull* pull : linked_pulls) pull->work_items.push_back(updated.id);
  it->second = std::move(updated);
  ++counters_.updates;
  return {200, item_json(it->second, {})};
}

// ---- Azure Repos ----

namespace {

// In ref updates an oldObjectId equal to this means the ref must not exist yet, and a newObjectId
// equal to this deletes the ref.
constexpr const char* kReposZeroObjectId = "0000000000000000000000000000000000000000";

// success is true only for the status "succeeded"; every other status reports a refused update.
Json repos_ref_update(const std::string& name, const std::string& old_id, const std::string& new_id,
                      const std::string& repo_id, const std::string& status) {
  return Json{{"repositoryId", repo_id}, {"name", name}, {"oldObjectId", old_id}, {"newObjectId", new_id},
              {"isLocked", false}, {"rejectedBy", nullptr}, {"customMessage", nullptr},
              {"updateStatus", status}, {"success", status == "succeeded"}};
}

// A ref name the service would take: below refs/, no empty parts, none of git's forbidden characters.
bool repos_ref_name_ok(const std::string& name) {
  // Refused names include "refs/" alone, names ending in '/' or '.', names containing "..", "//"
  // or "@{", and names with control characters, space or any of ~ ^ : ? * [ and backslash.
  if (name.rfind("refs/", 0) != 0 || name.size() == 5 || name.back() == '/' || name.back() == '.') return false;
  if (name.find("..") != std::string::npos || name.find("//") != std::string::npos || name.find("@{") != std::string::npos)
    return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return false;
  return true;
}

// Git keeps refs as files: "refs/heads/a" and "refs/heads/a/b" cannot both exist.
bool repos_name_conflict(const std::map<std::string, std::string>& refs, const std::string& name) {
  // With "refs/heads/a" present, creating "refs/heads/a/b" conflicts, and so does creating
  // "refs/heads" above it.
  for (const auto& [existing, sha] : refs)
    if (existing.rfind(name + "/", 0) == 0 || name.rfind(existing + "/", 0) == 0) return true;
  return false;
}

}  // namespace

// Project id, repository id and pull request id joined by encoded slashes; update_answer matches
// artifact links against this.
std::string FakeAzureBoards::pull_artifact(const std::string& project, const std::string& repo_id, long long pull_id) const {
  return "vstfs:///Git/PullRequestId/" + projects_.at(project).id + "%2F" + repo_id + "%2F" + std::to_string(pull_id);
}

// Sequential GUID-shaped ids, unique within one fake instance.
std::string FakeAzureBoards::new_guid() {
  char id[40];
  std::snprintf(id, sizeof id, "6a1b2c3d-0000-4000-9000-%012d", next_guid_++);
  return id;
}

// Shares the const lookup; the const_cast is sound because the object itself is not const.
FakeAzureBoards::Repository* FakeAzureBoards::find_repository(const std::string& project, const std::string& repo) {
  return const_cast<Repository*>(std::as_const(*this).find_repository(project, repo));
}

// A repository matches by id or by name, both ignoring case; the first match in id order wins.
const FakeAzureBoards::Repository* FakeAzureBoards::find_repository(const std::string& project, const std::string& repo) const {
  auto it = projects_.find(project);
  if (it == projects_.end()) return nullptr;
  for (const auto& [id, entry] : it->second.repositories)
    if (boards_iequal(id, repo) || boards_iequal(entry.name, repo)) return &entry;
  return nullptr;
}

FakeAzureBoards::Repository& FakeAzureBoards::repository_or_throw(const std::string& project, const std::string& repo) {
  Repository* found = find_repository(project, repo);
  if (!found) throw std::invalid_argument("unknown repository " + project + "/" + repo);
  return *found;
}

std::string FakeAzureBoards::add_repository(const std::string& project, const std::string& name, std::string id) {
  std::lock_guard lock(mutex_);
  auto it = projects_.find(project);
  if (it == projects_.end()) throw std::invalid_argument("unknown project " + project);
  if (id.empty()) id = new_guid();
  // An existing repository with the same id is replaced, losing its refs and commits.
  it->second.repositories[id] = Repository{id, name, {}, {}};
  return id;
}

// The ref is given without its "refs/" prefix. The sha is also recorded as a known commit, so
// later ref updates can point at it.
void FakeAzureBoards::set_ref(const std::string& project, const std::string& repo, const std::string& ref, const std::string& sha) {
  std::lock_guard lock(mutex_);
  Repository& entry = repository_or_throw(project, repo);
  entry.refs["refs/" + ref] = sha;
  entry.commits.push_back(sha);
}

// Makes the sha resolvable for ref updates without pointing any ref at it.
void FakeAzureBoards::add_commit(const std::string& project, const std::string& repo, const std::string& sha) {
  std::lock_guard lock(mutex_);
  repository_or_throw(project, repo).commits.push_back(sha);
}

void FakeAzureBoards::add_identity(const std::string& id, const std::string& unique_name, const std::string& display_name) {
  std::lock_guard lock(mutex_);
  identities_.push_back(Identity{id, unique_name, display_name});
}

// Callers hold mutex_. An id of 0 takes the next counter value; an explicit id replaces any pull
// request already stored under it.
long long FakeAzureBoards::insert_pull(const std::string& project, const std::string& repo_id, FakeAzurePull pull) {
  if (pull.id == 0) pull.id = next_pull_id_++;
  if (pull.creation_date.empty()) pull.creation_date = core::iso_utc_millis_z(core::now());
  const long long id = pull.id;
  pulls_[id] = PullEntry{project, repo_id, std::move(pull)};
  return id;
}

long long FakeAzureBoards::seed_pull(const std::string& project, const std::string& repo, FakeAzurePull pull) {
  std::lock_guard lock(mutex_);
  return insert_pull(project, repository_or_throw(project, repo).id, std::move(pull));
}

// The pull request must belong to that repository; comment ids restart at 1 in each thread.
long long FakeAzureBoards::add_thread(const std::string& project, const std::string& repo, long long pull_id,
                                      const std::vector<std::pair<std::string, std::string>>& comments) {
  std::lock_guard lock(mutex_);
  const std::string repo_id = repository_or_throw(project, repo).id;
  auto it = pulls_.find(pull_id);
  if (it == pulls_.end() || it->second.repo_id != repo_id) throw std::invalid_argument("unknown pull request");
  FakeAzureThread thread{next_thread_id_++, {}};
  long long comment_id = 1;
  for (const auto& [author, content] : comments)
    thread.comments.push_back(FakeAzureComment{comment_id++, author, content, core::iso_utc_millis_z(core::now())});
  it->second.pull.threads.push_back(thread);
  return thread.id;
}

// The next ref listing of this repository whose filter covers the ref adds it only after the
// answer's list is built.
void FakeAzureBoards::race_next_ref_lookup(const std::string& project, const std::string& repo, const std::string& ref,
                                           const std::string& sha) {
  std::lock_guard lock(mutex_);
  ref_race_ = RefRace{project, repository_or_throw(project, repo).id, "refs/" + ref, sha};
}

// The next pull request listing of this repository answers an empty list and stores the pull
// request meanwhile.
void FakeAzureBoards::race_next_pull_lookup(const std::string& project, const std::string& repo, FakeAzurePull pull) {
  std::lock_guard lock(mutex_);
  pull_race_ = PullRace{project, repository_or_throw(project, repo).id, std::move(pull)};
}

std::optional<std::string> FakeAzureBoards::ref_sha(const std::string& project, const std::string& repo,
                                                    const std::string& ref) const {
  std::lock_guard lock(mutex_);
  const Repository* entry = find_repository(project, repo);
  if (!entry) return std::nullopt;
  auto it = entry->refs.find("refs/" + ref);
  if (it == entry->refs.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeAzurePull> FakeAzureBoards::pulls(const std::string& project, const std::string& repo) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeAzurePull> out;
  const Repository* entry = find_repository(project, repo);
  if (!entry) return out;
  for (const auto& [id, pull] : pulls_)
    if (pull.project == project && pull.repo_id == entry->id) out.push_back(pull.pull);
  return out;
}

// The API url uses the project id, the web and remote urls the project and repository names; the
// default branch is always refs/heads/main.
Json FakeAzureBoards::repository_json(const std::string& project, const Repository& repo) const {
  const std::string web = base_url() + "/" + org_ + "/" + project + "/_git/" + repo.name;
  return Json{{"id", repo.id},
              {"name", repo.name},
              {"url", base_url() + "/" + org_ + "/" + projects_.at(project).id + "/_apis/git/repositories/" + repo.id},
              {"project", Json{{"id", projects_.at(project).id}, {"name", project}, {"state", "wellFormed"}}},
              {"defaultBranch", "refs/heads/main"},
              {"remoteUrl", web},
              {"webUrl", web}};
}

// A reviewer gets uniqueName only when an identity with the same id was added. workItemRefs appear
// only on request, with ids as strings.
Json FakeAzureBoards::pull_json(const std::string& project, const Repository& repo, const FakeAzurePull& pull,
                                bool with_work_items) const {
  Json reviewers = Json::array();
  for (const auto& reviewer : pull.reviewers)
  {
    Json entry{{"id", reviewer.id}, {"displayName", reviewer.display_name}, {"vote", reviewer.vote}};
    for (const auto& identity : identities_)
      if (identity.id == reviewer.id) entry["uniqueName"] = identity.unique_name;
    reviewers.push_back(entry);
  }
  Json out{{"repository", repository_json(project, repo)},
           {"pullRequestId", pull.id},
           {"codeReviewId", pull.id},
           {"status", pull.status},
           {"createdBy", Json{{"displayName", pull.created_by}, {"uniqueName", "author@example.com"}}},
           {"creationDate", pull.creation_date},
           {"title", pull.title},
           {"description", pull.description},
           {"sourceRefName", pull.source_ref},
           {"targetRefName", pull.target_ref},
           {"mergeStatus", "succeeded"},
           {"isDraft", false},
           {"reviewers", reviewers},
           {"url", repository_json(project, repo)["url"].get<std::string>() + "/pullRequests/" + std::to_string(pull.id)},
           {"artifactId", pull_artifact(project, repo.id, pull.id)}};
  if (with_work_items) {
    Json refs = Json::array();
    for (long long id : pull.work_items)
      refs.push_back(Json{{"id", std::to_string(id)}, {"url", base_url() + "/" + org_ + "/_apis/wit/workItems/" + std::to_string(id)}});
    out["workItemRefs"] = refs;
  }
  return out;
}

// rest[3] names the repository by id or name, rest[4] the collection and rest[5] a pull request
// id; the answer helpers run with mutex_ held by route().
FakeAzureBoards::Answer FakeAzureBoards::repos_route(const std::string& project, const std::vector<std::string>& rest,
                                                     const NetFakeRequest& request,
                                                     const std::map<std::string, std::string>& query) {
  if (rest.size() < 4) return {404, boards_error("The resource cannot be found.")};
  Repository* repo = find_repository(project, rest[3]);
  if (!repo)
    return {404, boards_error("TF401019: The Git repository with name or identifier " + rest[3] +
                                  " does not exist or you do not have permissions for the operation you are attempting.",
                              "GitRepositoryNotFoundException")};
  const std::string& method = request.method;
  Json body = request.body.empty() ? Json() : core::parse_json_or_discarded(request.body);
  if (body.is_discarded()) return {400, boards_error("The request body is not valid JSON.")};
  auto part = [&](std::size_t i, const char* name) { return rest.size() > i && boards_iequal(rest[i], name); };
  if (rest.size() == 4 && method == "GET") return {200, repository_json(project, *repo)};
  if (rest.size() == 5 && part(4, "refs")) {
    if (method == "GET") {
      auto filter = query.find("filter");
      return refs_list_answer(project, *repo, filter == query.end() ? "" : filter->second);
    }
    if (method == "POST") return refs_update_answer(*repo, body);
  }
  // A refs path with another method also lands here and answers 404.
  if (!part(4, "pullrequests")) return {404, boards_error("The resource cannot be found.")};
  if (rest.size() == 5) {
    if (method == "GET") return pulls_list_answer(project, *repo, query);
    if (method == "POST") return pull_create_answer(project, *repo, body);
    return {405, boards_error("The requested resource does not support http method '" + method + "'.")};
  }
  const std::string& id_text = rest[5];
  // boards_digits keeps std::stoll in range. pulls_ is shared by every repository, so a pull
  // request of another repository answers 404 too.
  auto found = boards_digits(id_text) ? pulls_.find(std::stoll(id_text)) : pulls_.end();
  if (found == pulls_.end() || found->second.repo_id != repo->id)
    return {404, boards_error("TF401180: The requested pull request was not found.", "GitPullRequestNotFoundException")};
  FakeAzurePull& pull = found->second.pull;
  if (rest.size() == 6) {
    if (method == "GET") {
      auto include = query.find("includeWorkItemRefs");
      return {200, pull_json(project, *repo, pull, include != query.end() && boards_iequal(include->second, "true"))};
    }
    if (method == "PATCH") return pull_update_answer(project, *repo, pull, body);
  }
  // Every comment is answered as a top-level text comment with parentCommentId 0.
  if (rest.size() == 7 && part(6, "threads") && method == "GET") {
    Json value = Json::array();
    for (const auto& thread : pull.threads) {
      Json comments = Json::array();
      for (const auto& comment : thread.comments)
        comments.push_back(Json{{"id", comment.id}, {"parentCommentId", 0}, {"author", Json{{"displayName", comment.author}}},
                                {"content", comment.content}, {"publishedDate", comment.published_date},
                                {"commentType", "text"}});
      value.push_back(Json{{"id", thread.id}, {"status", "active"}, {"comments", comments}, {"isDeleted", false}});
    }
    return {200, Json{{"value", value}, {"count", value.size()}}};
  }
  if (rest.size() == 8 && part(6, "reviewers") && method == "PUT") return reviewer_answer(project, *repo, pull, rest[7], body);
  return {404, boards_error("The resource cannot be found.")};
}

// An empty filter lists every ref.
FakeAzureBoards::Answer FakeAzureBoards::refs_list_answer(const std::string& project, Repository& repo, const std::string& filter) {
  // The service's filter is a prefix: "heads/feature" lists "refs/heads/feature-2" as well.
  const std::string prefix = "refs/" + filter;
  Json value = Json::array();
  for (const auto& [name, sha] : repo.refs)
    if (name.rfind(prefix, 0) == 0)
      value.push_back(Json{{"name", name}, {"objectId", sha},
                           {"url", repository_json(project, repo)["url"].get<std::string>() + "/refs?filter=" +
                                       http::percent_encode(name.substr(5))}});
  // The raced ref is stored after the list was built, so this answer lacks it while every later
  // call sees it, as when another client creates the ref between a lookup and a create.
  if (ref_race_ && ref_race_->project == project && ref_race_->repo_id == repo.id && ref_race_->ref.rfind(prefix, 0) == 0) {
    repo.refs[ref_race_->ref] = ref_race_->sha;
    repo.commits.push_back(ref_race_->sha);
    ref_race_.reset();
  }
  return {200, Json{{"value", value}, {"count", value.size()}}};
}

// Each update is judged and applied on its own, in order, so a later update in the same body sees
// an earlier one. The answer is always 200 with one status per update.
FakeAzureBoards::Answer FakeAzureBoards::refs_update_answer(Repository& repo, const Json& body) {
  if (!body.is_array() || body.empty()) return {400, boards_error("The ref updates are missing.")};
  Json value = Json::array();
  for (const auto& update : body) {
    if (!update.is_object() || !update.value("name", Json()).is_string() || !update.value("oldObjectId", Json()).is_string() ||
        !update.value("newObjectId", Json()).is_string())
      return {400, boards_error("Each ref update needs a name, an oldObjectId and a newObjectId.")};
    const std::string name = update["name"].get<std::string>();
    const std::string old_id = update["oldObjectId"].get<std::string>();
    const std::string new_id = update["newObjectId"].get<std::string>();
    auto current = repo.refs.find(name);
    std::string status = "succeeded";
    // The first failing check decides the status, in this order: invalid name, stale old id, new
    // id not a known commit, then a name conflict, checked only for refs that do not exist yet.
    if (!repos_ref_name_ok(name))
      status = "invalidRefName";
    else if ((current == repo.refs.end() && old_id != kReposZeroObjectId) || (current != repo.refs.end() && current->second != old_id))
      status = "staleOldObjectId";
    else if (new_id != kReposZeroObjectId && std::find(repo.commits.begin(), repo.commits.end(), new_id) == repo.commits.end())
      status = "unresolvableToCommit";
    else if (current == repo.refs.end() && repos_name_conflict(repo.refs, name))
      status = "refNameConflict";
    if (status != "succeeded") {
      ++counters_.ref_updates_refused;
    } else if (new_id == kReposZeroObjectId) {
      repo.refs.erase(name);
    } else {
      // Only newly created refs are counted; moves and deletions are not.
      if (current == repo.refs.end()) ++counters_.refs_created;
      repo.refs[name] = new_id;
    }
    value.push_back(repos_ref_update(name, old_id, new_id, repo.id, status));
  }
  return {200, Json{{"value", value}, {"count", value.size()}}};
}

// Source and target must match exactly; status defaults to active, "all" admits any status and
// other values compare ignoring case.
FakeAzureBoards::Answer FakeAzureBoards::pulls_list_answer(const std::string& project, Repository& repo,
                                                           const std::map<std::string, std::string>& query) {
  auto criterion = [&](const char* name) -> std::optional<std::string> {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  const auto source = criterion("searchCriteria.sourceRefName");
  const auto target = criterion("searchCriteria.targetRefName");
  const std::string status = criterion("searchCriteria.status").value_or("active");
  Json value = Json::array();
  // A pending race answers an empty list and stores its pull request, so a client that then
  // creates one for the same branches gets 409.
  const bool raced = pull_race_ && pull_race_->project == project && pull_race_->repo_id == repo.id;
  if (!raced) {
    // Newest first, as the service lists them.
    for (auto it = pulls_.rbegin(); it != pulls_.rend(); ++it) {
      const FakeAzurePull& pull = it->second.pull;
      if (it->second.repo_id != repo.id || (source && pull.source_ref != *source) || (target && pull.target_ref != *target))
        continue;
      if (!boards_iequal(status, "all") && !boards_iequal(status, pull.status)) continue;
      value.push_back(pull_json(project, repo, pull, false));
    }
  } else {
    insert_pull(project, repo.id, std::move(pull_race_->pull));
    pull_race_.reset();
  }
  return {200, Json{{"value", value}, {"count", value.size()}}};
}

// Both refs must exist in this repository and lie under refs/heads/; then source and target must
// differ, and no active pull request may already join the same pair.
FakeAzureBoards::Answer FakeAzureBoards::pull_create_answer(const std::string& project, Repository& repo, const Json& body) {
  if (!body.is_object()) return {400, boards_error("The pull request is missing.")};
  const std::string source = body.value("sourceRefName", "");
  const std::string target = body.value("targetRefName", "");
  if (!repo.refs.count(source) || !repo.refs.count(target) || source.rfind("refs/heads/", 0) != 0 ||
      target.rfind("refs/heads/", 0) != 0)
    return {400, boards_error("TF401398: The pull request cannot be activated because the source and/or the target branch no "
                              "longer exists, or the requested refs are not branches",
                              "GitPullRequestCannotBeActivated")};
  if (source == target)
    return {400, boards_error("TF401208: The source and target branch of a pull request cannot be the same.")};
  for (const auto& [id, entry] : pulls_)
    if (entry.repo_id == repo.id && entry.pull.status == "active" && entry.pull.source_ref == source && entry.pull.target_ref == target)
      return {409, boards_error("TF401179: An active pull request for the source and target branch already exists.",
                                "GitPullRequestExistsException")};
  FakeAzurePull pull;
  pull.title = body.value("title", "");
  pull.description = body.value("description", "");
  pull.source_ref = source;
  pull.target_ref = target;
  // Each work item ref needs a string id of digits naming an existing item; one bad ref refuses
  // the whole create.
  if (auto refs = body.find("workItemRefs"); refs != body.end() && refs->is_array()) {
    for (const auto& ref : *refs) {
      const std::string id = ref.is_object() && ref.value("id", Json()).is_string() ? ref["id"].get<std::string>() : "";
      if (!boards_digits(id) || !items_.count(std::stoll(id)))
        return {400, boards_error("VS403504: The work item '" + id + "' does not exist or you do not have permission to view it.")};
      pull.work_items.push_back(std::stoll(id));
    }
  }
  const long long id = insert_pull(project, repo.id, std::move(pull));
  ++counters_.pulls_created;
  // The created pull request is answered with 201 and its work item refs.
  return {201, pull_json(project, repo, pulls_.at(id).pull, true)};
}

// Changes go to a copy stored only when every key was accepted. Any string is taken as a status,
// without checking it against known values.
FakeAzureBoards::Answer FakeAzureBoards::pull_update_answer(const std::string& project, Repository& repo, FakeAzurePull& pull,
                                                            const Json& body) {
  if (!body.is_object()) return {400, boards_error("The pull request update is missing.")};
  FakeAzurePull updated = pull;
  for (const auto& [key, value] : body.items()) {
    if (key == "title" && value.is_string()) {
      updated.title = value.get<std::string>();
    } else if (key == "description" && value.is_string()) {
      updated.description = value.get<std::string>();
    } else if (key == "status" && value.is_string()) {
      updated.status = value.get<std::string>();
    } else if (key == "workItemRefs") {
      // Not among the properties an update may change: the service ignores it.
    } else {
      return {400, boards_error("The pull request property '" + key + "' cannot be updated.")};
    }
  }
  pull = std::move(updated);
  ++counters_.pull_updates;
  return {200, pull_json(project, repo, pull, true)};
}

// The reviewer segment may be an identity's id or unique name, ignoring case. The vote may be any
// integer; a reviewer already on the pull request only gets the new vote, and only the first vote
// counts as an added reviewer.
FakeAzureBoards::Answer FakeAzureBoards::reviewer_answer(const std::string& project, Repository& repo, FakeAzurePull& pull,
                                                         const std::string& reviewer, const Json& body) {
  auto identity = std::find_if(identities_.begin(), identities_.end(), [&](const Identity& known) {
    return boards_iequal(known.id, reviewer) || boards_iequal(known.unique_name, reviewer);
  });
  if (identity == identities_.end())
    return {400, boards_error("The identity '" + reviewer + "' could not be resolved to a reviewer.")};
  if (!body.is_object() || !body.value("vote", Json()).is_number_integer())
    return {400, boards_error("The reviewer's vote is missing.")};
  const int vote = body["vote"].get<int>();
  auto existing = std::find_if(pull.reviewers.begin(), pull.reviewers.end(),
                               [&](const FakeAzureReviewer& r) { return r.id == identity->id; });
  if (existing == pull.reviewers.end()) {
    pull.reviewers.push_back(FakeAzureReviewer{identity->id, identity->display_name, vote});
    ++counters_.reviewers_added;
  } else {
    existing->vote = vote;
  }
  return {200, Json{{"id", identity->id}, {"displayName", identity->display_name}, {"uniqueName", identity->unique_name},
                    {"vote", vote}, {"reviewerUrl", pull_json(project, repo, pull, false)["url"].get<std::string>() + "/reviewers/" + identity->id}}};
}

}  // namespace corvantis::testing
