/*
 * Serves scripted HTTP answers to the clients under test. Each request reaching the handler built
 * in the constructor takes the next reply from a mutex-guarded queue, or a copy of the default
 * reply once the queue is empty. The reply is then either sent, or, when its stall is positive,
 * the connection is stalled and closed without an answer. script() only appends, so replies are
 * used in the order given across calls.
 */
#include "fakes/fake_tracker_service.h"

namespace corvantis::testing {

FakeTrackerReply FakeTrackerReply::json(int status, const core::Json& body, NetFakeHeaders headers) {
  // Appended after the caller's headers, so a caller's own Content-Type comes first.
  headers.emplace_back("Content-Type", "application/json");
  return FakeTrackerReply{status, std::move(headers), body.dump()};
}

FakeTrackerReply FakeTrackerReply::text(int status, std::string body, NetFakeHeaders headers) {
  return FakeTrackerReply{status, std::move(headers), std::move(body)};
}

FakeTrackerService::FakeTrackerService()
    : default_reply_(FakeTrackerReply::json(404, core::Json{{"message", "fake tracker service: no scripted reply"}})),
      server_([this](const NetFakeRequest&, NetFakeConnection& connection) {
        FakeTrackerReply reply = next();
        if (reply.stall.count() > 0) {
          connection.stall(reply.stall);
          connection.close_after();
          return;
        }
        connection.respond(reply.status, reply.headers, reply.body);
      }) {}

void FakeTrackerService::script(std::vector<FakeTrackerReply> replies) {
  std::lock_guard lock(mutex_);
  for (auto& reply : replies) script_.push_back(std::move(reply));
}

void FakeTrackerService::set_default_reply(FakeTrackerReply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

FakeTrackerReply FakeTrackerService::next() {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the default keeps answering any number of requests.
  if (script_.empty()) return default_reply_;
  FakeTrackerReply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

}  // namespace corvantis::testing
