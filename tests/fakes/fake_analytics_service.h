// A stateful fake of the analytics service's batch capture endpoint on 127.0.0.1: POST /batch/ with
// {"api_key": key, "batch": [{"event", "distinct_id", "properties", "timestamp"}, ...]}. Every
// accepted batch is kept, in order.
//
// Point a client at it with CORVANTIS_POSTHOG_HOST = base_url() and CORVANTIS_POSTHOG_KEY = key(). A
// wrong key answers 401, a body that is not such a batch 400. Knobs (control()): held answers (a
// stalled service), forced statuses.
//
// Thread-safe: every public member may be called from any thread while requests are served.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "fakes/fake_service_control.h"
#include "fakes/net_fake_server.h"

namespace corvantis::testing {

class FakeAnalyticsService {
 public:
  explicit FakeAnalyticsService(std::string key = "phc_fakeprojectkey");
  ~FakeAnalyticsService();

  std::string base_url() const { return server_.url(""); }
  const std::string& key() const { return key_; }
  // Each accepted batch's array of events.
  std::vector<core::Json> batches() const;
  // The events of every accepted batch, in order.
  std::vector<core::Json> events() const;
  std::vector<NetFakeRequest> requests() const { return server_.requests(); }
  // Waits at most `limit` until at least `count` events were accepted.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit);
  FakeServiceControl& control() { return control_; }

 private:
  void handle(const NetFakeRequest& request, NetFakeConnection& connection);

  std::string key_;
  mutable std::mutex mutex_;
  std::vector<core::Json> batches_;
  std::size_t event_count_ = 0;
  FakeServiceControl control_;
  NetFakeServer server_;  // last: destroyed first, while what its handlers use is alive
};

}  // namespace corvantis::testing
