// A stateful fake of the crash-reporting service's envelope endpoint on 127.0.0.1: POST
// /api/{project}/envelope/ with an X-Sentry-Auth header carrying sentry_key={key}. It parses each
// envelope (envelope header, item header, event: one JSON document a line) and keeps it.
//
// Point a client at it with CORVANTIS_SENTRY_DSN = dsn(). A wrong key answers 401, a wrong project
// 404, an envelope that does not parse 400; all are kept in requests() but not in envelopes().
// Knobs (control()): held answers, forced statuses.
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

struct FakeCrashEnvelope {
  std::string project_id;
  std::string auth;  // the X-Sentry-Auth header
  core::Json header;
  core::Json item_header;
  core::Json event;
  std::string raw;  // the body as received
};

class FakeCrashService {
 public:
  explicit FakeCrashService(std::string public_key = "fakepublickey", std::string project_id = "42");
  ~FakeCrashService();

  // "http://{key}@127.0.0.1:{port}/{project}".
  std::string dsn() const;
  std::vector<FakeCrashEnvelope> envelopes() const;
  // Every request received, accepted or not.
  std::vector<NetFakeRequest> requests() const { return server_.requests(); }
  // Waits at most `limit` until at least `count` envelopes were accepted.
  bool wait_for_envelopes(std::size_t count, std::chrono::milliseconds limit);
  FakeServiceControl& control() { return control_; }

 private:
  void handle(const NetFakeRequest& request, NetFakeConnection& connection);

  std::string public_key_;
  std::string project_id_;
  mutable std::mutex mutex_;
  std::vector<FakeCrashEnvelope> envelopes_;
  FakeServiceControl control_;
  NetFakeServer server_;  // last: destroyed first, while what its handlers use is alive
};

}  // namespace corvantis::testing
