// Assembly of the HTTP application: the routes that belong to no subsystem and the routers of the
// subsystems, mounted under their prefixes.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/http/router.h"

namespace corvantis::app {

// Messages that other local programs post for the desktop frontend, which polls them. In memory
// only, oldest first, at most `capacity` entries (the oldest are dropped).
//
// Thread-safe.
class ExternalMessageQueue {
 public:
  explicit ExternalMessageQueue(std::size_t capacity = 100) : capacity_(capacity) {}
  void push(core::Json message);
  // Takes every queued message and empties the queue.
  std::vector<core::Json> take_all();

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::deque<core::Json> messages_;
};

// Each subsystem's router, mounted in this order under these prefixes. A subsystem that is not part of
// this build leaves its router empty.
struct SubsystemRouters {
  http::Router orchestrator;   // /api/orchestrator
  http::Router agent;          // /api/agent
  http::Router auth;           // /api/auth
  http::Router connections;    // /api/connections
  http::Router diagnostics;    // /api
  http::Router account;        // /api/account
  http::Router metering;       // /api/metering
  http::Router maintenance;    // /api/maintenance
  // Registered on the application itself: terminal sessions, /api/execute, /api/cleanup, /ws/terminal.
  http::Router terminal;
};

// The routes owned by the service host: GET /, GET /api/system-info and the external message relay.
void register_host_routes(http::Router& router, const std::shared_ptr<ExternalMessageQueue>& queue);

// The whole application router.
std::shared_ptr<const http::Router> build_application(const SubsystemRouters& subsystems,
                                                      const std::shared_ptr<ExternalMessageQueue>& queue);

}  // namespace corvantis::app
