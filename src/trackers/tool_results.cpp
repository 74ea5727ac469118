/*
 * Turns tracker calls into JSON tool answers that report failure inside the answer instead of by
 * exception. velocity_tool_result wraps compute_velocity. set_state_tool_result resolves the
 * project's tracker, then finds the local id in the sync file under the framework's project root,
 * and then sets the state by the tracker's external id.
 */
#include "corvantis/trackers/tool_results.h"

#include "corvantis/trackers/sync_file.h"

namespace corvantis::trackers {
namespace {

using core::Json;

Json unavailable_velocity(const std::optional<std::string>& team, int window_sprints, std::string reason) {
  // A velocity failure still carries the requested team and window alongside its reason.
  return to_json(velocity_unavailable(team, window_sprints, std::move(reason)));
}

Json not_done(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }

}  // namespace

Json velocity_tool_result(const std::optional<std::string>& project_id, const std::optional<std::string>& team,
                          int window_sprints, const TrackerRegistry& registry) {
  // An empty project id is treated like no project id.
  if (!project_id || project_id->empty()) return unavailable_velocity(team, window_sprints, "no project context");
  try {
    return to_json(registry.get_tracker(*project_id)->compute_velocity(team, window_sprints));
  } catch (const TrackerError& e) {
    // A TrackerError's reason ends with its status, as "... (status 429)".
    return unavailable_velocity(team, window_sprints, std::string(e.what()) + " (status " + std::to_string(e.status_code()) + ")");
  } catch (const std::exception& e) {
    return unavailable_velocity(team, window_sprints, std::string("unexpected error: ") + e.what());
  }
}

Json set_state_tool_result(const std::optional<std::string>& project_id, const std::string& local_id, const std::string& state,
                           const std::optional<std::string>& comment, const TrackerRegistry& registry,
                           const FrameworkSource& framework) {
  if (!project_id || project_id->empty()) return not_done("no project context");
  std::shared_ptr<TrackerAdapter> tracker;
  try {
    // The tracker is resolved first, so a resolution error is reported before the sync file is
    // read.
    tracker = registry.get_tracker(*project_id);
  } catch (const std::exception& e) {
    return not_done(std::string("tracker resolution failed: ") + e.what());
  }
  Json document;
  try {
    // A missing framework source or a null adapter is reported through the same "could not read
    // tracker-sync.json" answer.
    auto adapter = framework ? framework() : nullptr;
    if (!adapter) throw std::runtime_error("no workflow framework");
    document = read_sync(adapter->project_root(*project_id));
  } catch (const std::exception& e) {
    return not_done(std::string("could not read tracker-sync.json: ") + e.what());
  }
  // A row with no usable external id reads the same as a missing row.
  auto external_id = find_external_id(document, local_id);
  if (!external_id)
    return not_done("local_id '" + local_id + "' not found in tracker-sync.json; item may not have been pushed yet.");
  try {
    return tracker->set_state(*external_id, state, comment);
  } catch (const TrackerError& e) {
    // Only a TrackerError answer carries its status as a separate status_code field.
    return Json{{"ok", false}, {"reason", e.what()}, {"status_code", e.status_code()}};
  } catch (const std::exception& e) {
    return not_done(std::string("unexpected error: ") + e.what());
  }
}

}  // namespace corvantis::trackers
