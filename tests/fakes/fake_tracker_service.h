// A fake tracker service on 127.0.0.1 for the Azure DevOps and GitHub clients: each test scripts the
// answers (status, headers, body, or a stall that outlasts the client's time limit) and every request
// is recorded with its method, target, headers and body. Requests take the scripted answers in arrival
// order; with the script empty they get the default answer (404 with a JSON message unless changed).
//
// Point a client at it with CORVANTIS_AZURE_DEVOPS_BASE_URL or CORVANTIS_GITHUB_API_URL = base_url().
//
// Thread-safe: one thread per connection; script() and requests() may be called from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "fakes/net_fake_server.h"

namespace corvantis::testing {

struct FakeTrackerReply {
  int status = 200;
  NetFakeHeaders headers;
  std::string body;
  std::chrono::milliseconds stall{0};  // hang this long before answering (or until the fake stops)

  // A JSON answer with Content-Type application/json.
  static FakeTrackerReply json(int status, const core::Json& body, NetFakeHeaders headers = {});
  // Any other answer (an HTML page, an empty body).
  static FakeTrackerReply text(int status, std::string body, NetFakeHeaders headers = {});
};

class FakeTrackerService {
 public:
  FakeTrackerService();
  FakeTrackerService(const FakeTrackerService&) = delete;
  FakeTrackerService& operator=(const FakeTrackerService&) = delete;

  std::string base_url() const { return server_.url(""); }

  // Appends answers to the script.
  void script(std::vector<FakeTrackerReply> replies);
  void set_default_reply(FakeTrackerReply reply);
  std::vector<NetFakeRequest> requests() const { return server_.requests(); }

 private:
  FakeTrackerReply next();

  mutable std::mutex mutex_;
  std::deque<FakeTrackerReply> script_;
  FakeTrackerReply default_reply_;
  NetFakeServer server_;
};

}  // namespace corvantis::testing
