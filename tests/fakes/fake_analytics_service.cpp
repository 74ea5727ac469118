/*
 * Serves the analytics batch capture endpoint: handle() first asks control_ whether to force a
 * status or hold, then accepts only POST /batch/ with a non-empty batch array, the matching
 * api_key and well-formed events. Accepted batches are appended to batches_ and counted in
 * event_count_ under mutex_, then control_ is notified so wait_for_events() can wake. The
 * inspection methods copy that state under the same lock.
 */
#include "fakes/fake_analytics_service.h"

#include <utility>

namespace corvantis::testing {

using core::Json;

namespace {

void analytics_fake_answer(NetFakeConnection& connection, int status, const Json& body) {
  connection.respond(status, {{"Content-Type", "application/json"}}, body.dump());
}

// Every key must be present with its type: string event, string distinct_id, object properties and
// string timestamp. One missing or mistyped key fails the event.
bool analytics_fake_event_ok(const Json& event) {
  return event.is_object() && event.contains("event") && event["event"].is_string() && event.contains("distinct_id") &&
         event["distinct_id"].is_string() && event.contains("properties") && event["properties"].is_object() &&
         event.contains("timestamp") && event["timestamp"].is_string();
}

}  // namespace

FakeAnalyticsService::FakeAnalyticsService(std::string key)
    : key_(std::move(key)),
      server_([this](const NetFakeRequest& request, NetFakeConnection& connection) { handle(request, connection); }) {}

// The destructor body runs before any member is destroyed, so control_ is shut down while server_
// is still alive.
FakeAnalyticsService::~FakeAnalyticsService() { control_.shut_down(); }

std::vector<Json> FakeAnalyticsService::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<Json> FakeAnalyticsService::events() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> all;
  for (const auto& batch : batches_)
    for (const auto& event : batch) all.push_back(event);
  return all;
}

// control_ evaluates the predicate, so the predicate takes mutex_ itself to read event_count_.
bool FakeAnalyticsService::wait_for_events(std::size_t count, std::chrono::milliseconds limit) {
  return control_.wait_until(
      [&] {
        std::lock_guard lock(mutex_);
        return event_count_ >= count;
      },
      limit);
}

void FakeAnalyticsService::handle(const NetFakeRequest& request, NetFakeConnection& connection) {
  // Checked before routing, so a forced status answers any method and path, including ones that
  // would otherwise get 404.
  if (int forced = control_.before_answer(); forced != 0) {
    analytics_fake_answer(connection, forced, Json{{"detail", "forced"}});
    return;
  }
  // The target is compared whole, so "/batch" without the slash or a target with a query string
  // answers 404.
  if (request.method != "POST" || request.target != "/batch/") {
    analytics_fake_answer(connection, 404, Json{{"detail", "not found"}});
    return;
  }
  // Parses without throwing; invalid JSON gives a discarded value, which is not an object and so
  // answers 400.
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("batch") || !body["batch"].is_array() || body["batch"].empty()) {
    analytics_fake_answer(connection, 400, Json{{"detail", "expected a batch"}});
    return;
  }
  // The key is checked only after the shape, so a malformed body with a wrong key answers 400, not
  // 401.
  if (!body.contains("api_key") || !body["api_key"].is_string() || body["api_key"].get<std::string>() != key_) {
    analytics_fake_answer(connection, 401, Json{{"detail", "invalid api key"}});
    return;
  }
  // One malformed event rejects the whole batch and nothing from it is stored.
  for (const auto& event : body["batch"])
    if (!analytics_fake_event_ok(event)) {
      analytics_fake_answer(connection, 400, Json{{"detail", "malformed event"}});
      return;
    }
  {
    std::lock_guard lock(mutex_);
    // The size is read before the array is moved out of the body.
    event_count_ += body["batch"].size();
    batches_.push_back(std::move(body["batch"]));
  }
  // Waiters are notified after mutex_ is released, so their predicate can take it.
  control_.notify();
  analytics_fake_answer(connection, 200, Json{{"status", "Ok"}});
}

}  // namespace corvantis::testing
