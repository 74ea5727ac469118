/*
 * Builds the top-level HTTP router by mounting each subsystem's router under its prefix, then adds
 * host routes for health, system info and an external-message queue. External clients post
 * messages that wait in ExternalMessageQueue until the frontend polls. The queue is a
 * mutex-guarded deque that drops the oldest message once it holds more than its capacity. Each
 * poll takes every waiting message at once.
 */
#include "corvantis/app/application.h"

#include <unistd.h>

#include <climits>
#include <system_error>

#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/http/validation.h"

namespace corvantis::app {

using core::Json;

void ExternalMessageQueue::push(Json message) {
  std::lock_guard lock(mutex_);
  // With capacity 2, pushing a, b and c leaves b and c.
  messages_.push_back(std::move(message));
  while (messages_.size() > capacity_) messages_.pop_front();
}

std::vector<Json> ExternalMessageQueue::take_all() {
  std::lock_guard lock(mutex_);
  // Messages are moved out and the deque cleared under one lock, so each message reaches exactly
  // one poll.
  std::vector<Json> taken(std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.end()));
  messages_.clear();
  return taken;
}

namespace {

constexpr std::size_t kPreviewChars = 50;


std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so the name stays terminated
  // even if truncated.
  if (::gethostname(name, sizeof name - 1) != 0) throw std::system_error(errno, std::generic_category(), "gethostname");
  return name;
}

// The host's routes let unexpected failures propagate: the server answers them 500 with their text.
http::Response system_info(const http::Request&) {
  // USER first, then USERNAME, then the literal "user".
  std::string user = core::Env::get("USER").value_or(core::Env::get_or("USERNAME", "user"));
  return http::Response::json(Json{{"username", user}, {"hostname", host_name()}});
}

http::Response send_message(const http::Request& request, ExternalMessageQueue& queue) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  std::string text = body.required_string("message");
  body.bool_or("focus_app", true);  // accepted for compatibility; the frontend decides about focus
  std::optional<std::string> source = body.optional_string("source");
  validator.finish();
  const auto received = core::now();
  std::string timestamp = core::iso_local(received);
  // An empty source counts as absent and becomes "external-api"; the id carries the receive time
  // in Unix milliseconds.
  queue.push(Json{{"text", text},
                  {"source", source && !source->empty() ? *source : "external-api"},
                  {"timestamp", timestamp},
                  {"id", "ext-msg-" + std::to_string(core::unix_millis(received))}});
  std::string preview = core::utf8_prefix(text, kPreviewChars);
  // The ellipsis is added only when the text is longer than 50 characters.
  if (core::utf8_length(text) > kPreviewChars) preview += "...";
  return http::Response::json(
      Json{{"status", "queued"}, {"message", "Message queued for delivery: " + preview}, {"timestamp", timestamp}});
}

http::Response poll_messages(ExternalMessageQueue& queue) {
  auto messages = queue.take_all();
  if (!messages.empty()) {
    core::log_line("[DEBUG] Frontend polling: returning " + std::to_string(messages.size()) + " messages");
    for (const auto& m : messages)
      core::log_line("[DEBUG] Message: " + core::utf8_prefix(m.value("text", ""), kPreviewChars) + "...");
  }
  const auto count = messages.size();
  return http::Response::json(Json{{"messages", Json(std::move(messages))}, {"count", count}});
}

}  // namespace

void register_host_routes(http::Router& router, const std::shared_ptr<ExternalMessageQueue>& queue) {
  http::RouteOptions health;
  health.run_inline = true;
  router.get(
      "/",
      [](const http::Request&) {
        // Built once and reused by every health request.
        static const Json kHealth{{"service", "corvantis-backend"}, {"status", "running"}, {"version", "0.1.0"}};
        return http::Response::json(kHealth);
      },
      health);
  router.get("/api/system-info", system_info);
  // Both queue routes capture the shared_ptr by value, keeping the queue alive as long as the
  // router.
  router.post("/api/external/send-message", [queue](const http::Request& r) { return send_message(r, *queue); });
  router.get("/api/external/messages", [queue](const http::Request&) { return poll_messages(*queue); });
}

std::shared_ptr<const http::Router> build_application(const SubsystemRouters& subsystems,
                                                      const std::shared_ptr<ExternalMessageQueue>& queue) {
  auto app = std::make_shared<http::Router>();
  app->mount("/api/orchestrator", subsystems.orchestrator);
  app->mount("/api/agent", subsystems.agent);
  app->mount("/api/auth", subsystems.auth);
  app->mount("/api/connections", subsystems.connections);
  // Diagnostics is mounted at "/api" itself and the terminal router at the root.
  app->mount("/api", subsystems.diagnostics);
  app->mount("/api/account", subsystems.account);
  app->mount("/api/metering", subsystems.metering);
  app->mount("/api/maintenance", subsystems.maintenance);
  app->mount("", subsystems.terminal);
  // Host routes are registered on the top-level router directly, not under a subsystem prefix.
  register_host_routes(*app, queue);
  return app;
}

}  // namespace corvantis::app
