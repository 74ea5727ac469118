/*
 * Builds the two tracker tools, tracker_velocity and tracker_set_state, each a TrackerTool
 * wrapping a lambda. A lambda reads every argument through TrackerToolArgs, which records only the
 * first problem, then checks that problem and either answers with it or calls the trackers
 * function. The lambdas hold the registry by reference, so it must outlive the tools.
 */
#include "corvantis/agent/tools/tracker_tools.h"

#include <cmath>
#include <utility>

#include "corvantis/trackers/tool_results.h"

namespace corvantis::agent {
namespace {

using core::Json;

// A bad argument from the model, answered as {"error": ...}.
struct TrackerToolArgs {
  Json args;
  std::string problem;

  // Missing or null gives nullopt with no problem; a present non-string gives nullopt and records
  // a problem if none is held yet.
  std::optional<std::string> text(const char* name) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      if (problem.empty()) problem = std::string(name) + " must be a string";
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  // Takes numbers and numeric strings: 6 or "6" give 6; "6x" parses only 1 of 2 characters and
  // becomes NaN; "abc" throws and becomes NaN.
  int integer(const char* name, int fallback) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return fallback;
    double value = 0;
    if (it->is_number()) {
      value = it->get<double>();
    } else if (it->is_string()) {
      try {
        std::size_t used = 0;
        value = std::stod(it->get<std::string>(), &used);
        if (used != it->get_ref<const std::string&>().size()) value = NAN;
      } catch (const std::exception&) {
        value = NAN;
      }
    } else {
      value = NAN;
    }
    // Non-finite, fractional or beyond 1000 in size gives the fallback and a problem: 6.5 and 1001
    // both fail, and the cast below stays within int.
    if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) > 1000) {
      if (problem.empty()) problem = std::string(name) + " must be a whole number";
      return fallback;
    }
    return static_cast<int>(value);
  }
};

using TrackerCall = std::function<Json(TrackerToolArgs&)>;

class TrackerTool final : public Tool {
 public:
  TrackerTool(ToolDefinition definition, TrackerCall call) : definition_(std::move(definition)), call_(std::move(call)) {}
  ToolDefinition definition() const override { return definition_; }
  Json invoke(const Json& args, ToolContext&) override {
    // Arguments that are not an object read as empty, so every argument counts as missing.
    TrackerToolArgs reader{args.is_object() ? args : Json::object(), {}};
    return call_(reader);
  }

 private:
  ToolDefinition definition_;
  TrackerCall call_;
};

}  // namespace

ToolSet make_tracker_tools(const std::optional<std::string>& project_id, const trackers::TrackerRegistry& registry,
                           trackers::FrameworkSource framework) {
  ToolSet tools;
  tools.push_back(std::make_shared<TrackerTool>(
      ToolDefinition{
          "tracker_velocity",
          "Look up the development team's recent velocity (story points completed per sprint) from the project's "
          "configured work tracker. Call it before estimating. When no tracker is configured or the lookup fails, "
          "`available` is false and `reason` explains why: then fall back to a heuristic estimate and mark "
          "`confidence` \"low\" in the estimation artifact.",
          Json{{"type", "object"},
               {"properties",
                {{"team", {{"type", "string"}, {"description", "team name; the project's default team when omitted"}}},
                 {"window_sprints",
                  {{"type", "integer"}, {"description", "number of past sprints to average"}, {"default", 6}}}}},
               {"required", Json::array()}}},
      [project_id, &registry](TrackerToolArgs& args) {
        // Both arguments are read before the problem check, so a problem reports the first bad
        // one.
        std::optional<std::string> team = args.text("team");
        int window = args.integer("window_sprints", trackers::kDefaultWindowSprints);
        // This tool answers a bad argument with {"error": ...}, while tracker_set_state uses
        // {"ok": false, "reason": ...}.
        if (!args.problem.empty()) return Json{{"error", args.problem}};
        return trackers::velocity_tool_result(project_id, team, window, registry);
      }));
  tools.push_back(std::make_shared<TrackerTool>(
      ToolDefinition{
          "tracker_set_state",
          "Move a pushed work item to a column of the project's work tracker, to keep the board in step with the "
          "work: \"doing\" when work on a story starts, \"review\" when its pull request is opened (trackers without "
          "a review column put it in the in-progress lane), \"done\" after QA, merge or close. The item is named by "
          "the plan's own id (for example E-01-S-02), resolved through _bmad-output/tracker-sync.json.",
          Json{{"type", "object"},
               {"properties",
                {{"local_id", {{"type", "string"}, {"description", "the plan's id of the item, as in the sprint plan"}}},
                 {"state",
                  {{"type", "string"},
                   {"enum", Json::array({"todo", "doing", "review", "done"})},
                   {"description", "the board state to move the item to"}}},
                 {"comment", {{"type", "string"}, {"description", "optional note added to the item's history"}}}}},
               {"required", Json::array({"local_id", "state"})}}},
      [project_id, &registry, framework = std::move(framework)](TrackerToolArgs& args) {
        std::optional<std::string> local_id = args.text("local_id");
        std::optional<std::string> state = args.text("state");
        std::optional<std::string> comment = args.text("comment");
        // A type problem reported by text() comes first, then a missing or empty local_id, then a
        // missing or empty state.
        if (args.problem.empty() && (!local_id || local_id->empty())) args.problem = "local_id is required";
        if (args.problem.empty() && (!state || state->empty())) args.problem = "state is required";
        if (!args.problem.empty()) return Json{{"ok", false}, {"reason", args.problem}};
        // An empty comment is passed on as none.
        if (comment && comment->empty()) comment.reset();
        // Both dereferences hold, since the checks above returned for an empty local_id or state.
        return trackers::set_state_tool_result(project_id, *local_id, *state, comment, registry, framework);
      }));
  return tools;
}

}  // namespace corvantis::agent
