/*
 * Converts the tracker records to and from JSON and parses the ISO 8601 date-times they carry. The
 * from_json readers go through RecordFields, which treats a missing key and a null alike. On a
 * wrong type it throws TrackerError 400 naming the record and the key, so malformed input is
 * reported as bad input. The to_json writers emit nullopt fields as JSON null and times as UTC ISO
 * text. parse_datetime reads the text character by character with digits and expect.
 */
#include "corvantis/trackers/records.h"

#include <cctype>

#include "corvantis/core/text.h"
#include "corvantis/trackers/tracker_error.h"

namespace corvantis::trackers {
namespace {

using core::Json;

// Reads `count` decimal digits at `pos`; advances `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // Fails when fewer than `count` characters remain or any of them is not a digit; pos moves only
  // on success.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Leaves pos alone on a mismatch, which lets parse_datetime ignore the result and treat the colon
// of an offset as optional.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

Json optional_time(const std::optional<core::SystemTime>& t) { return t ? Json(core::iso_utc(*t)) : Json(nullptr); }

template <typename T>
Json optional_value(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Builds messages such as "invalid WorkItem: 'kind' must be a string", always with status 400, and
// never returns.
[[noreturn]] void invalid(std::string_view record, std::string_view key, std::string_view problem) {
  throw TrackerError("invalid " + std::string(record) + ": '" + std::string(key) + "' " + std::string(problem), 400);
}

// A reader of one JSON object that names the record in its errors.
class RecordFields {
 public:
  // Holds a reference to `value` and a view of `record`, so both must outlive the reader; every
  // use here builds it on a function parameter and a string literal.
  RecordFields(const Json& value, std::string_view record) : value_(value), record_(record) {
    if (!value.is_object()) throw TrackerError("invalid " + std::string(record) + ": not a JSON object", 400);
  }

  // A null value counts as absent, so `"title": null` behaves like no title at all.
  const Json* find(std::string_view key) const {
    auto it = value_.find(std::string(key));
    return it == value_.end() || it->is_null() ? nullptr : &*it;
  }
  std::string required_text(std::string_view key) const {
    const Json* v = find(key);
    if (!v) invalid(record_, key, "is required");
    if (!v->is_string()) invalid(record_, key, "must be a string");
    return v->get<std::string>();
  }
  // An absent key gives an empty string, but a present non-string still throws, so a number where
  // text is expected is never silently dropped.
  std::string text(std::string_view key) const { return find(key) ? required_text(key) : std::string(); }
  std::optional<std::string> optional_text(std::string_view key) const {
    return find(key) ? std::optional<std::string>(required_text(key)) : std::nullopt;
  }
  std::optional<double> optional_number(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) invalid(record_, key, "must be a number");
    return v->get<double>();
  }
  bool flag(std::string_view key, bool fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    if (!v->is_boolean()) invalid(record_, key, "must be a boolean");
    return v->get<bool>();
  }
  WorkItemKind kind(std::string_view key) const {
    const std::string text = required_text(key);
    auto kind = parse_work_item_kind(text);
    if (!kind) invalid(record_, key, "must be one of 'epic', 'feature', 'story'");
    return *kind;
  }
  // An absent or null time gives nullopt; a present string that parse_datetime rejects throws 400.
  std::optional<core::SystemTime> time(std::string_view key) const {
    auto text = optional_text(key);
    if (!text) return std::nullopt;
    auto parsed = parse_datetime(*text);
    if (!parsed) invalid(record_, key, "is not an ISO 8601 date-time");
    return parsed;
  }

 private:
  const Json& value_;
  std::string_view record_;
};

}  // namespace

std::string_view to_string(WorkItemKind kind) {
  switch (kind) {
    case WorkItemKind::Epic: return "epic";
    case WorkItemKind::Feature: return "feature";
    case WorkItemKind::Story: return "story";
  }
  // Reached only for a value outside the three enumerators, and answers "story" for it.
  return "story";
}

// Matching is exact and case-sensitive; push.cpp lowercases and trims plan kinds before calling
// it, while records read here must already be lower case.
std::optional<WorkItemKind> parse_work_item_kind(std::string_view text) {
  if (text == "epic") return WorkItemKind::Epic;
  if (text == "feature") return WorkItemKind::Feature;
  if (text == "story") return WorkItemKind::Story;
  return std::nullopt;
}

// Accepts a date alone, read as midnight UTC, or a date with hours and minutes plus optional
// seconds, fraction and zone; date and time are separated by 'T' or a space. Any trailing text
// fails the whole parse.
std::optional<core::SystemTime> parse_datetime(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  auto day = digits(text, pos, 2);
  if (!day) return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
  // year_month_day::ok rejects days that do not exist in their month, such as day 31 of month 4 or
  // day 30 of month 2.
  if (!date.ok()) return std::nullopt;
  sys_time<microseconds> t = sys_days(date);
  if (pos == text.size()) return time_point_cast<core::SystemTime::duration>(t);
  if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
  ++pos;
  auto hour = digits(text, pos, 2);
  if (!hour || *hour > 23 || !expect(text, pos, ':')) return std::nullopt;
  auto minute = digits(text, pos, 2);
  if (!minute || *minute > 59) return std::nullopt;
  int second = 0;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    auto s = digits(text, pos, 2);
    // Second 60 is accepted for a leap second and simply rolls into the next minute.
    if (!s || *s > 60) return std::nullopt;
    second = *s;
  }
  t += hours(*hour) + minutes(*minute) + seconds(second);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    long long micros = 0;
    int count = 0;
    // Only the first six fraction digits count, and shorter fractions are scaled up: ".5" gives
    // 500000 microseconds, and ".1234567" gives 123456.
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos, ++count) {
      if (count < 6) micros = micros * 10 + (text[pos] - '0');
    }
    if (count == 0) return std::nullopt;
    for (int i = count; i < 6; ++i) micros *= 10;
    t += microseconds(micros);
  }
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '+' ? 1 : -1;
    ++pos;
    auto oh = digits(text, pos, 2);
    if (!oh) return std::nullopt;
    // The colon inside the offset is optional, so "+0530" and "+05:30" both read as five hours and
    // thirty minutes.
    expect(text, pos, ':');
    auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted to reach UTC: a clock time marked "+02:00" is two hours ahead of
    // UTC, so two hours come off.
    t -= sign * (hours(*oh) + minutes(*om));
  }
  if (pos != text.size()) return std::nullopt;
  return time_point_cast<core::SystemTime::duration>(t);
}

// Only team, window_sprints and reason are set; available, samples and mean keep whatever defaults
// VelocitySummary gives them.
VelocitySummary velocity_unavailable(const std::optional<std::string>& team, int window_sprints, std::string reason) {
  VelocitySummary summary;
  summary.team = team;
  summary.window_sprints = window_sprints;
  summary.reason = std::move(reason);
  return summary;
}

// When rows arrive only through add, errors holds exactly the failed rows of mappings, in the same
// order.
void PushResult::add(PushResultItem row) {
  if (row.error) errors.push_back(row);
  mappings.push_back(std::move(row));
}

Json to_json(const Iteration& iteration) {
  return Json{{"id", iteration.id},
              {"path", iteration.path},
              {"name", iteration.name},
              {"state", iteration.state},
              {"start_date", optional_time(iteration.start_date)},
              {"finish_date", optional_time(iteration.finish_date)}};
}

Json to_json(const WorkItem& item) {
  return Json{{"external_id", item.external_id},
              {"kind", to_string(item.kind)},
              {"title", item.title},
              {"state", item.state},
              {"story_points", optional_value(item.story_points)},
              {"iteration_id", optional_value(item.iteration_id)},
              {"iteration_path", optional_value(item.iteration_path)},
              {"closed_at", optional_time(item.closed_at)}};
}

Json to_json(const VelocitySummary& summary) {
  return Json{{"available", summary.available},
              {"team", optional_value(summary.team)},
              {"window_sprints", summary.window_sprints},
              {"samples", summary.samples},
              {"mean_per_sprint", summary.mean_per_sprint},
              {"reason", optional_value(summary.reason)}};
}

Json to_json(const PushPlanItem& item) {
  return Json{{"local_id", item.local_id},
              {"kind", to_string(item.kind)},
              {"title", item.title},
              {"description", item.description},
              {"parent_local_id", optional_value(item.parent_local_id)},
              {"story_points", optional_value(item.story_points)},
              {"iteration_path", optional_value(item.iteration_path)},
              {"tags", item.tags}};
}

Json to_json(const PushPlan& plan) {
  Json items = Json::array();
  for (const auto& item : plan.items) items.push_back(to_json(item));
  return Json{{"items", std::move(items)}, {"area_path", optional_value(plan.area_path)}, {"notes", optional_value(plan.notes)}};
}

Json to_json(const PushResultItem& row) {
  return Json{{"local_id", row.local_id},
              {"external_id", optional_value(row.external_id)},
              {"url", optional_value(row.url)},
              {"kind", to_string(row.kind)},
              {"skipped", row.skipped},
              {"error", optional_value(row.error)}};
}

Json to_json(const PushResult& result) {
  Json mappings = Json::object();
  // Rows are keyed by local_id, so when two rows share a local_id the later one replaces the
  // earlier in the object.
  for (const auto& row : result.mappings) mappings[row.local_id] = to_json(row);
  Json errors = Json::array();
  for (const auto& row : result.errors) errors.push_back(to_json(row));
  return Json{{"provider", result.provider}, {"mappings", std::move(mappings)}, {"errors", std::move(errors)}, {"dry_run", result.dry_run}};
}

// A string is one tag and a blank string is none. Array elements that are not strings, and any
// other non-null value, are kept as their JSON text, so [1, "a"] gives "1" and "a".
std::vector<std::string> tags_from_json(const Json& value) {
  std::vector<std::string> tags;
  if (value.is_string()) {
    // One tag, not one per letter.
    if (!core::trim(value.get_ref<const std::string&>()).empty()) tags.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& tag : value) tags.push_back(tag.is_string() ? tag.get<std::string>() : tag.dump());
  } else if (!value.is_null()) {
    tags.push_back(value.dump());
  }
  return tags;
}

Iteration iteration_from_json(const Json& value) {
  RecordFields f(value, "Iteration");
  return Iteration{f.required_text("id"), f.text("path"), f.text("name"), f.text("state"), f.time("start_date"), f.time("finish_date")};
}

WorkItem work_item_from_json(const Json& value) {
  RecordFields f(value, "WorkItem");
  return WorkItem{f.required_text("external_id"), f.kind("kind"), f.text("title"), f.text("state"),
                  f.optional_number("story_points"), f.optional_text("iteration_id"), f.optional_text("iteration_path"),
                  f.time("closed_at")};
}

VelocitySummary velocity_from_json(const Json& value) {
  RecordFields f(value, "VelocitySummary");
  VelocitySummary summary;
  // A summary read without `available` is treated as unavailable, and one without mean_per_sprint
  // as having a mean of 0.
  summary.available = f.flag("available", false);
  summary.team = f.optional_text("team");
  // window_sprints must be a JSON integer, so 6.0 is refused even though samples and
  // mean_per_sprint accept any number.
  if (const Json* w = f.find("window_sprints")) {
    if (!w->is_number_integer()) invalid("VelocitySummary", "window_sprints", "must be an integer");
    summary.window_sprints = w->get<int>();
  }
  if (const Json* samples = f.find("samples")) {
    if (!samples->is_array()) invalid("VelocitySummary", "samples", "must be a list of numbers");
    for (const auto& s : *samples) {
      if (!s.is_number()) invalid("VelocitySummary", "samples", "must be a list of numbers");
      summary.samples.push_back(s.get<double>());
    }
  }
  summary.mean_per_sprint = f.optional_number("mean_per_sprint").value_or(0.0);
  summary.reason = f.optional_text("reason");
  return summary;
}

PushPlanItem push_plan_item_from_json(const Json& value) {
  RecordFields f(value, "PushPlanItem");
  // Unlike plan items read in push.cpp, a PushPlanItem record must carry a string title;
  // description may be absent.
  PushPlanItem item{f.required_text("local_id"), f.kind("kind"), f.required_text("title"), f.text("description"),
                    f.optional_text("parent_local_id"), f.optional_number("story_points"), f.optional_text("iteration_path"), {}};
  if (const Json* tags = f.find("tags")) item.tags = tags_from_json(*tags);
  return item;
}

PushPlan push_plan_from_json(const Json& value) {
  RecordFields f(value, "PushPlan");
  PushPlan plan;
  const Json* items = f.find("items");
  // A plan without an items list is invalid, but an empty list is accepted here.
  if (!items || !items->is_array()) invalid("PushPlan", "items", "must be a list");
  for (const auto& item : *items) plan.items.push_back(push_plan_item_from_json(item));
  plan.area_path = f.optional_text("area_path");
  plan.notes = f.optional_text("notes");
  return plan;
}

PushResultItem push_result_item_from_json(const Json& value) {
  RecordFields f(value, "PushResultItem");
  return PushResultItem{f.required_text("local_id"), f.optional_text("external_id"), f.optional_text("url"), f.kind("kind"),
                        f.flag("skipped", false), f.optional_text("error")};
}

PushResult push_result_from_json(const Json& value) {
  RecordFields f(value, "PushResult");
  PushResult result;
  result.provider = f.required_text("provider");
  result.dry_run = f.flag("dry_run", false);
  // mappings may be absent, giving a result with no rows; its object keys are ignored and each
  // row's own local_id is used.
  const Json* mappings = f.find("mappings");
  if (mappings && !mappings->is_object()) invalid("PushResult", "mappings", "must be an object");
  // Errors are rebuilt from the rows, so the two lists cannot disagree.
  if (mappings)
    for (const auto& [key, row] : mappings->items()) result.add(push_result_item_from_json(row));
  return result;
}

}  // namespace corvantis::trackers
