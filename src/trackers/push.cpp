/*
 * Turns the raw JSON plan items a caller sends into a PushPlan, pushes it through the project's
 * adapter, and records the resulting mapping in the project's tracker-sync.json. plan_item
 * validates and normalises each item and throws TrackerError 400 on bad input before any tracker
 * call. push_to_tracker then pushes, resolves the project root, merges the rows into the sync file
 * (or only reads the file on a dry run) and builds the answer.
 */
#include "corvantis/trackers/push.h"

#include <charconv>
#include <stdexcept>

#include "corvantis/core/text.h"
#include "corvantis/trackers/sync_file.h"

namespace corvantis::trackers {
namespace {

using core::Json;

// A plan value as text: strings as they are, anything else as its JSON.
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : core::dump_json(value); }

// An absent key and an explicit null both give nullopt; any other value becomes text, so the
// number 5 reads as "5".
std::optional<std::string> optional_text(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return std::nullopt;
  return as_text(*it);
}

// Accepts a JSON number, or a string holding only a number once trimmed, so " 3 " gives 3. "3x", a
// blank string, booleans, lists and objects all end at the 400 error.
std::optional<double> story_points(const Json& item, const std::string& local_id) {
  auto it = item.find("story_points");
  if (it == item.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    std::string_view text = core::trim(it->get_ref<const std::string&>());
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return value;
  }
  throw TrackerError("invalid plan item '" + local_id + "': story_points " + core::dump_json(*it) + " is not a number", 400);
}

PushPlanItem plan_item(const Json& item) {
  for (const char* key : {"local_id", "kind"})
    if (!item.contains(key) || item[key].is_null())
      throw TrackerError("invalid plan item " + core::dump_json(item, core::JsonStyle::Spaced) + ": '" + key + "'", 400);
  const std::string local_id = as_text(item["local_id"]);
  const std::string sent_kind = as_text(item["kind"]);
  // Kind is matched without regard to case or surrounding spaces, and "user story", "product
  // backlog item" and "requirement" all map to story, so " User Story " is accepted as a story.
  std::string kind = core::to_lower(core::trim(sent_kind));
  if (kind == "user story" || kind == "product backlog item" || kind == "requirement") kind = "story";
  auto parsed = parse_work_item_kind(kind);
  if (!parsed)
    throw TrackerError("invalid plan item '" + local_id + "': kind '" + sent_kind + "' not in ['epic', 'feature', 'story']", 400);
  PushPlanItem result;
  result.local_id = local_id;
  result.kind = *parsed;
  result.title = optional_text(item, "title").value_or("");
  result.description = optional_text(item, "description").value_or("");
  result.parent_local_id = optional_text(item, "parent_local_id");
  result.story_points = story_points(item, local_id);
  result.iteration_path = optional_text(item, "iteration_path");
  if (item.contains("tags")) result.tags = tags_from_json(item["tags"]);
  return result;
}

}  // namespace

// Entries that are not objects are skipped; if nothing is left, or raw_items is not a list, the
// push is refused with 400.
std::vector<PushPlanItem> plan_items_from_json(const Json& raw_items) {
  std::vector<PushPlanItem> items;
  if (raw_items.is_array())
    for (const auto& raw : raw_items)
      if (raw.is_object()) items.push_back(plan_item(raw));
  if (items.empty()) throw TrackerError("no items to push", 400);
  return items;
}

Json push_to_tracker(const std::string& slug, const Json& raw_items, bool dry_run, const TrackerRegistry& registry,
                     framework::FrameworkAdapter& framework) {
  PushPlan plan;
  plan.items = plan_items_from_json(raw_items);
  // A TrackerError from the adapter propagates unchanged; the project root is looked up only after
  // the push returns.
  const PushResult result = registry.get_tracker(slug)->push_plan(plan, dry_run);

  std::string root;
  try {
    root = framework.project_root(slug);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("tracker push: project root of '") + slug + "' not found: " + e.what());
  }
  const Json rows = sync_rows(result);
  // A dry run leaves the sync file untouched and answers with its current contents; a real push
  // merges the new rows and answers with the written document.
  const Json sync = dry_run ? read_sync(root) : merge_and_write(root, result.provider, rows);

  Json errors = Json::array();
  for (const auto& row : result.errors)
    errors.push_back(Json{{"local_id", row.local_id}, {"kind", to_string(row.kind)}, {"error", row.error.value_or("")}});
  // `ok` is true only when no row of the result carries an error.
  return Json{{"ok", result.errors.empty()}, {"slug", slug},           {"provider", result.provider},
              {"dry_run", dry_run},          {"items", rows},          {"errors", std::move(errors)},
              {"sync_path", sync_path(root).string()}, {"sync", sync}};
}

}  // namespace corvantis::trackers
