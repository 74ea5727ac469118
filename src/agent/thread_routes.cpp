/*
 * Registers the HTTP routes for health, executor listing, thread history, thread status and thread
 * deletion, and builds the JSON those routes return. render_history turns the latest checkpoint
 * snapshot into messages, budget and pending interrupts. fold_status walks a window of event-log
 * records in order: it keeps the latest budget figures and interrupt gate, and collects tool
 * results whose preview reports a block. Every route lambda captures the same shared copy of the
 * dependencies. Each handler reads its query parameters and calls validator.finish() before it
 * touches the checkpointer or the event log.
 */
#include "corvantis/agent/thread_routes.h"

#include <algorithm>
#include <cmath>

#include "corvantis/agent/event_log.h"
#include "corvantis/core/env.h"
#include "corvantis/core/text.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"

namespace corvantis::agent {

using core::Json;

namespace {

// Longest preview kept for a blocked tool result; it is passed to core::utf8_prefix.
constexpr std::size_t kBlockedPreviewChars = 400;
// Upper bound for the status window. For example, tail=10000 is clamped to 500, and tail=0 or a
// negative value is clamped to 1.
constexpr long long kMaxStatusWindow = 500;

// tool_calls stays null for non-AI messages but is an array for AI messages, even an empty one, so
// a client can tell "no calls" from "not applicable".
Json render_message(const Message& message) {
  Json tool_calls = nullptr;
  if (message.type == MessageType::Ai) {
    tool_calls = Json::array();
    for (const ToolCall& call : message.tool_calls) {
      tool_calls.push_back(Json{{"name", call.name}, {"args", call.args}, {"id", call.id}});
    }
  }
  return Json{{"role", to_string(message.type)},
              {"content", message.text("")},
              {"id", message.id},
              {"tool_calls", std::move(tool_calls)}};
}

// Rounds to six decimals: 0.1234567 becomes 123456.7 after scaling, rounds to 123457, and comes
// back as 0.123457.
double round6(double value) { return std::round(value * 1e6) / 1e6; }

// The first of `keys` holding a number, converted; nullopt when none does.
std::optional<double> number_at(const Json& data, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = data.find(key);
    if (it != data.end() && it->is_number()) return it->get<double>();
  }
  return std::nullopt;
}

// Returns the stored value whatever its type; only a missing key becomes null.
Json text_or_null(const Json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? Json(nullptr) : *it;
}

// Only null and the empty string count as empty; numbers, objects and non-empty strings do not.
bool empty_text(const Json& value) { return value.is_null() || (value.is_string() && value.get<std::string>().empty()); }

}  // namespace

// Without a snapshot the reply still has the thread id, with an empty message list, an empty
// budget object and no interrupts. A budget that is not an object is replaced by {}. Interrupts
// come only from "__interrupt__" pending writes with a non-null value, in pending-write order.
Json render_history(const std::string& thread_id, const std::optional<Snapshot>& snapshot) {
  Json messages = Json::array();
  Json budget = Json::object();
  Json interrupts = Json::array();
  if (snapshot) {
    for (const Message& message : snapshot->state.messages) messages.push_back(render_message(message));
    if (snapshot->state.budget.is_object()) budget = snapshot->state.budget;
    for (const PendingWrite& write : snapshot->pending_writes) {
      if (write.channel == "__interrupt__" && !write.value.is_null()) interrupts.push_back(write.value);
    }
  }
  return Json{{"thread_id", thread_id}, {"messages", std::move(messages)}, {"budget", std::move(budget)},
              {"interrupts", std::move(interrupts)}};
}

Json fold_status(const std::string& thread_id, const Json& project_id, const Json& provider,
                 const std::vector<Json>& records) {
  // Each budget event overwrites these counters rather than adding to them. The last budget record
  // in the window wins for every field it carries, and a field it lacks keeps its earlier value.
  long long tokens_in = 0, tokens_out = 0, cache_read = 0, cache_creation = 0, turns = 0;
  double cost = 0.0;
  Json gate = nullptr;
  Json blocked = Json::array();
  for (const Json& record : records) {
    if (!record.is_object()) continue;
    // A record without "event" yields null, which matches no branch below. Records that are not
    // objects, or that have no object "data", are skipped before that.
    const Json event = record.value("event", Json(nullptr));
    auto data_it = record.find("data");
    if (data_it == record.end() || !data_it->is_object()) continue;
    const Json& data = *data_it;
    if (event == "budget") {
      // "input_tokens" is preferred over "tokens_in" when both are numbers. The cast truncates
      // fractions, so 12.9 becomes 12.
      if (auto v = number_at(data, {"input_tokens", "tokens_in"})) tokens_in = static_cast<long long>(*v);
      if (auto v = number_at(data, {"output_tokens", "tokens_out"})) tokens_out = static_cast<long long>(*v);
      if (auto v = number_at(data, {"cache_read_tokens"})) cache_read = static_cast<long long>(*v);
      if (auto v = number_at(data, {"cache_creation_tokens"})) cache_creation = static_cast<long long>(*v);
      if (auto v = number_at(data, {"cost_usd"})) cost = *v;
      if (auto v = number_at(data, {"turns"})) turns = static_cast<long long>(*v);
    } else if (event == "interrupt") {
      Json summary = text_or_null(data, "summary");
      // The summary falls back to "question" when "summary" is missing, null or "".
      if (empty_text(summary)) summary = text_or_null(data, "question");
      // A later interrupt replaces an earlier gate; no other event clears it in this fold.
      gate = Json{{"kind", text_or_null(data, "kind")}, {"summary", std::move(summary)}};
    } else if (event == "tool_result") {
      auto preview = data.find("preview");
      if (preview == data.end() || !preview->is_string()) continue;
      const std::string& text = preview->get_ref<const std::string&>();
      // Detection is a plain text search, so it matches only previews containing exactly this
      // spacing. Previews that are not strings were skipped just above.
      if (text.find("\"blocked\": true") == std::string::npos) continue;
      blocked.push_back(Json{{"tool", text_or_null(data, "tool")},
                             {"tool_id", text_or_null(data, "tool_id")},
                             {"preview", core::utf8_prefix(text, kBlockedPreviewChars)},
                             {"at", text_or_null(record, "ts")}});
    }
  }
  // These come from the final record only, and stay null if that record is not an object, even
  // when earlier records are objects.
  Json last_event = nullptr, last_event_at = nullptr;
  if (!records.empty() && records.back().is_object()) {
    last_event = text_or_null(records.back(), "event");
    last_event_at = text_or_null(records.back(), "ts");
  }
  Json recent = Json::array();
  // Every record goes into "recent", including those the fold skipped.
  for (const Json& record : records) recent.push_back(record);
  return Json{{"thread_id", thread_id},
              {"project_id", project_id},
              {"provider", provider},
              {"last_event", std::move(last_event)},
              {"last_event_at", std::move(last_event_at)},
              {"tokens",
               Json{{"in", tokens_in},
                    {"out", tokens_out},
                    {"total", tokens_in + tokens_out},
                    {"cache_read", cache_read},
                    {"cache_creation", cache_creation}}},
              {"cost_usd", round6(cost)},
              {"turns", turns},
              {"gate", std::move(gate)},
              {"blocked", std::move(blocked)},
              {"recent", std::move(recent)}};
}

void register_thread_routes(http::Router& router, ThreadRouteDeps deps) {
  // One heap copy of the dependencies is shared by all route lambdas, so it lives as long as the
  // router keeps them.
  auto shared = std::make_shared<ThreadRouteDeps>(std::move(deps));

  router.add("GET", "/health", [shared](const http::Request&) {
    return http::Response::json(Json{{"status", "ready"}, {"provider", shared->current_provider()}});
  });

  router.add("GET", "/executors", [shared](const http::Request&) {
    // The environment value is reported raw, separately from the executor actually active.
    std::optional<std::string> env = core::Env::get("CORVANTIS_EXECUTOR");
    return http::Response::json(Json{{"active", shared->executors->get_executor()->name()},
                                     {"available", shared->executors->list_executors()},
                                     {"env", env ? Json(*env) : Json(nullptr)}});
  });

  router.add("GET", "/history", [shared](const http::Request& request) {
    http::Validator validator;
    http::QueryReader query(request, validator);
    std::string thread_id = query.required_string("thread_id");
    // project_id is read and then ignored; the history comes from the checkpointer by thread id
    // alone.
    query.optional_string("project_id");
    validator.finish();
    return http::Response::json(render_history(thread_id, shared->checkpointer()->latest(thread_id)));
  });

  router.add("GET", "/status/{thread_id}", [shared](const http::Request& request) {
    http::Validator validator;
    http::QueryReader query(request, validator);
    std::optional<std::string> project_id = query.optional_string("project_id");
    // With no "tail" query value the window is the last 200 records.
    long long tail = query.int_or("tail", 200);
    validator.finish();
    const std::string& thread_id = request.param("thread_id");
    std::optional<std::string> root;
    // Only the second element of resolve_project's result, the root, is used. Without project_id
    // the root stays nullopt when passed to EventLog.
    if (project_id) root = shared->resolve_project(*project_id).second;
    EventLog log(root, thread_id);
    std::vector<Json> records = log.tail(static_cast<std::size_t>(std::clamp(tail, 1LL, kMaxStatusWindow)));
    Json status =
        fold_status(thread_id, project_id ? Json(*project_id) : Json(nullptr), shared->current_provider(), records);
    // Reports false when no turns registry is configured.
    status["running"] = shared->turns && shared->turns->running(thread_id);
    return http::Response::json(status);
  });

  router.add("DELETE", "/threads/{thread_id}", [shared](const http::Request& request) {
    http::Validator validator;
    http::QueryReader query(request, validator);
    query.optional_string("project_id");
    validator.finish();
    const std::string& thread_id = request.param("thread_id");
    // Only checkpointer data is deleted; this route does not touch the event log.
    shared->checkpointer()->delete_thread(thread_id);
    return http::Response::json(Json{{"ok", true}, {"thread_id", thread_id}});
  });
}

}  // namespace corvantis::agent
