/*
 * Serves the tracker push and sync routes. Push validates a plan of items, records usage, hands
 * the items with the registry and framework adapter to push_to_tracker, and records a result event
 * on success. Sync resolves the project root through the framework and returns read_sync for it.
 * The deps are moved into one shared_ptr captured by both handlers, and the registry falls back to
 * the shared one when none is injected.
 */
#include "corvantis/orchestrator/tracker_routes.h"

#include <memory>

#include "corvantis/framework/framework_error.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"
#include "corvantis/trackers/push.h"
#include "corvantis/trackers/sync_file.h"

namespace corvantis::orchestrator {
namespace {

using core::Json;

struct PushBody {
  Json items = Json::array();  // each item as a plain object of its declared fields
  bool dry_run = false;
};

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// One plan item of the body with its declared fields; issues are located at ["body", "items", index, key].
Json read_item(const Json& raw, std::size_t index, http::Validator& validator) {
  // The path prefix makes every issue point into the array, for example ["body", "items", 2,
  // "title"].
  http::BodyReader item(raw, Json::array({"body", "items", index}), validator);
  Json out{{"local_id", item.required_string("local_id")},
           {"kind", item.required_string("kind")},
           {"title", item.required_string("title")},
           {"description", item.string_or("description", "")},
           {"parent_local_id", optional_json(item.optional_string("parent_local_id"))}};
  std::optional<double> points = item.optional_number("story_points");
  out["story_points"] = points ? Json(*points) : Json(nullptr);
  out["iteration_path"] = optional_json(item.optional_string("iteration_path"));
  out["tags"] = item.optional_string_list("tags").value_or(std::vector<std::string>{});
  return out;
}

PushBody read_push_body(const http::Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  PushBody out;
  // items is required although it is read through optional_array, so a missing key and an explicit
  // null are flagged here with their own issue types.
  if (body.usable() && !body.json().contains("items"))
    validator.add({"missing", Json::array({"body", "items"}), "Field required", body.json(), nullptr});
  else if (body.usable() && body.json()["items"].is_null())
    validator.add({"list_type", Json::array({"body", "items"}), "Input should be a valid list", nullptr, nullptr});
  // Every item is read, so issues from all items are collected before finish() rejects the body.
  if (std::optional<Json> items = body.optional_array("items"))
    for (std::size_t i = 0; i < items->size(); ++i) out.items.push_back(read_item((*items)[i], i, validator));
  // Accepted and not passed on: the plan handed to the tracker carries only the items.
  body.optional_string("area_path");
  body.optional_string("notes");
  out.dry_run = body.bool_or("dry_run", false);
  validator.finish();
  return out;
}

std::shared_ptr<framework::FrameworkAdapter> framework_of(const trackers::FrameworkSource& source) {
  auto adapter = source ? source() : nullptr;
  if (!adapter) throw std::runtime_error("no workflow framework is available");
  return adapter;
}

}  // namespace

void register_tracker_routes(http::Router& router, TrackerRouteDeps deps) {
  auto shared = std::make_shared<TrackerRouteDeps>(std::move(deps));
  // Evaluated on each request, so the injected registry is used when present and the shared one
  // otherwise.
  auto registry = [shared]() -> const trackers::TrackerRegistry& {
    return shared->registry ? *shared->registry : trackers::TrackerRegistry::shared();
  };

  router.add("POST", "/projects/{slug}/tracker:push", [shared, registry](const http::Request& request) {
    const std::string& slug = request.param("slug");
    PushBody body = read_push_body(request);
    // Usage is recorded before the framework lookup and the push, so it is logged even when either
    // fails.
    shared->activity.usage("tracker.push",
                           Json{{"project_id", slug}, {"item_count", body.items.size()}, {"dry_run", body.dry_run}});
    auto framework = framework_of(shared->framework);
    Json answer;
    try {
      answer = trackers::push_to_tracker(slug, body.items, body.dry_run, registry(), *framework);
    } catch (const trackers::TrackerError& e) {
      // A TrackerError keeps its own status code; other exceptions propagate unchanged.
      throw http::HttpError(e.status_code(), e.what());
    }
    // The event is recorded only after a push returns, dry runs included, with counts taken from
    // the answer's items and errors.
    shared->activity.event("tracker_pushed", Json{{"slug", slug},
                                                  {"provider", answer["provider"]},
                                                  {"items_count", answer["items"].size()},
                                                  {"errors_count", answer["errors"].size()},
                                                  {"ok", answer["ok"]},
                                                  {"dry_run", body.dry_run}});
    return http::Response::json(answer);
  });

  router.add("GET", "/projects/{slug}/tracker:sync", [shared](const http::Request& request) {
    auto framework = framework_of(shared->framework);
    std::string root;
    try {
      root = framework->project_root(request.param("slug"));
    } catch (const framework::FrameworkError& e) {
      // Any FrameworkError while resolving the root becomes 404 with its message.
      throw http::HttpError(404, e.what());
    }
    return http::Response::json(trackers::read_sync(root));
  });
}

}  // namespace corvantis::orchestrator
