/*
 * Serves the crash fake's one endpoint, one request at a time per connection, through handle. A
 * request runs a fixed chain of checks: a status forced by control_, then the method and the
 * "/api/{project}/envelope/" shape, then the project id, then the sentry_key in the auth header,
 * then exactly three newline-separated JSON documents. An accepted envelope is appended to
 * envelopes_ under mutex_ and control_.notify() is called, and wait_for_envelopes' predicate reads
 * the count under the same lock. The destructor calls control_.shut_down() before any member is
 * destroyed, so server_ still exists when it runs.
 */
#include "fakes/fake_crash_service.h"

#include <utility>

namespace corvantis::testing {

using core::Json;

namespace {

void crash_fake_answer(NetFakeConnection& connection, int status, const Json& body) {
  connection.respond(status, {{"Content-Type", "application/json"}}, body.dump());
}

}  // namespace

FakeCrashService::FakeCrashService(std::string public_key, std::string project_id)
    : public_key_(std::move(public_key)),
      project_id_(std::move(project_id)),
      server_([this](const NetFakeRequest& request, NetFakeConnection& connection) { handle(request, connection); }) {}

// This runs in the destructor body, so it happens before server_, the last member, is destroyed.
FakeCrashService::~FakeCrashService() { control_.shut_down(); }

std::string FakeCrashService::dsn() const {
  return "http://" + public_key_ + "@127.0.0.1:" + std::to_string(server_.port()) + "/" + project_id_;
}

std::vector<FakeCrashEnvelope> FakeCrashService::envelopes() const {
  std::lock_guard lock(mutex_);
  return envelopes_;
}

bool FakeCrashService::wait_for_envelopes(std::size_t count, std::chrono::milliseconds limit) {
  return control_.wait_until(
      [&] {
        std::lock_guard lock(mutex_);
        return envelopes_.size() >= count;
      },
      limit);
}

void FakeCrashService::handle(const NetFakeRequest& request, NetFakeConnection& connection) {
  // A nonzero status from the control replaces all handling: nothing is parsed, checked or stored.
  if (int forced = control_.before_answer(); forced != 0) {
    crash_fake_answer(connection, forced, Json{{"detail", "forced"}});
    return;
  }
  const std::string prefix = "/api/";
  const std::string suffix = "/envelope/";
  const std::string& target = request.target;
  // The size test needs at least one character between prefix and suffix, so "/api//envelope/" is
  // 404. The suffix must end the target, so a target with a query string is also 404.
  // "/api/42/envelope/" yields project "42".
  if (request.method != "POST" || target.rfind(prefix, 0) != 0 || target.size() <= prefix.size() + suffix.size() ||
      target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0) {
    crash_fake_answer(connection, 404, Json{{"detail", "not found"}});
    return;
  }
  std::string project = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
  if (project != project_id_) {
    crash_fake_answer(connection, 404, Json{{"detail", "unknown project"}});
    return;
  }
  std::string auth = request.header("x-sentry-auth");
  // This is a substring test, so other fields around sentry_key in the header are ignored.
  if (auth.find("sentry_key=" + public_key_) == std::string::npos) {
    crash_fake_answer(connection, 401, Json{{"detail", "bad key"}});
    return;
  }
  FakeCrashEnvelope envelope;
  envelope.project_id = project;
  envelope.auth = auth;
  envelope.raw = request.body;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A trailing newline ends the last line without adding an empty one, but an inner empty line
  // counts. "a\nb\nc\n" gives three lines and "a\n\nb\nc" gives four.
  while (start < request.body.size()) {
    std::size_t end = request.body.find('\n', start);
    if (end == std::string::npos) end = request.body.size();
    lines.push_back(request.body.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() != 3) {
    crash_fake_answer(connection, 400, Json{{"detail", "expected three lines"}});
    return;
  }
  envelope.header = Json::parse(lines[0], nullptr, false);
  envelope.item_header = Json::parse(lines[1], nullptr, false);
  envelope.event = Json::parse(lines[2], nullptr, false);
  // The item header's length must equal the event line's byte count. A missing length reads as 0,
  // which fails for any nonempty event.
  if (envelope.header.is_discarded() || envelope.item_header.is_discarded() || envelope.event.is_discarded() ||
      envelope.item_header.value("length", std::size_t{0}) != lines[2].size()) {
    crash_fake_answer(connection, 400, Json{{"detail", "bad envelope"}});
    return;
  }
  // The id is read before the envelope is moved into the list. It is empty when the event has no
  // event_id.
  std::string id = envelope.event.value("event_id", "");
  {
    std::lock_guard lock(mutex_);
    envelopes_.push_back(std::move(envelope));
  }
  // This is called after the lock is released, so a waiter's predicate can take mutex_ at once.
  control_.notify();
  crash_fake_answer(connection, 200, Json{{"id", id}});
}

}  // namespace corvantis::testing
