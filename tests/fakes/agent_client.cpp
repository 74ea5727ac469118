/*
 * Helpers that let end-to-end tests talk to a running backend and read what came back. Posts carry
 * a JSON body with a 120-second timeout, and the turn routes answer with Server-Sent Events that
 * parse_events turns into Event values. The other list helpers then pick names, text or single
 * events out of those values. tool_results_in reads the other side: the requests the backend sent
 * to the fake model provider, from which it recovers each tool result by call id.
 */
#include "fakes/agent_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "corvantis/core/json.h"
#include "corvantis/net/sse_parser.h"

namespace corvantis::testing {

using core::Json;
using namespace std::chrono_literals;

std::vector<Event> parse_events(const std::string& body) {
  std::vector<Event> events;
  // Every event's data is parsed as JSON, so the turn routes are expected to send JSON in each
  // data field.
  net::SseParser parser([&](const net::SseEvent& e) { events.push_back({e.event, Json::parse(e.data)}); });
  parser.feed(body);
  parser.finish();
  return events;
}

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.name);
  return out;
}

std::vector<std::string> shape(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    // Only a token that follows another token is dropped: token, token, tool, token, done gives
    // token, tool, token, done.
    if (e.name == "token" && !out.empty() && out.back() == "token") continue;
    out.push_back(e.name);
  }
  return out;
}

std::string text_of(const std::vector<Event>& events) {
  std::string text;
  for (const Event& e : events) {
    if (e.name == "token") text += e.data["text"].get<std::string>();
  }
  return text;
}

const Event* first(const std::vector<Event>& events, const std::string& name) {
  for (const Event& e : events) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

ClientResponse post(const BackendProcess& backend, const std::string& path, const Json& body) {
  ClientRequest request{.method = "POST", .url = backend.url(path), .body = body.dump(), .timeout = 120s};
  request.headers = {{"Content-Type", "application/json"}};
  return http_request(request);
}

std::vector<Event> chat(const BackendProcess& backend, const Json& body) {
  ClientResponse response = post(backend, "/api/agent/chat", body);
  EXPECT_EQ(response.status, 200) << response.body << response.error;
  // rfind with position 0 is a prefix test, so a value such as "text/event-stream; charset=utf-8"
  // also passes.
  EXPECT_EQ(response.header("content-type").rfind("text/event-stream", 0), 0u);
  return parse_events(response.body);
}

std::vector<Event> resume(const BackendProcess& backend, const Json& body) {
  ClientResponse response = post(backend, "/api/agent/resume", body);
  EXPECT_EQ(response.status, 200) << response.body;
  return parse_events(response.body);
}

Json get_json(const BackendProcess& backend, const std::string& path) {
  ClientResponse response = http_get(backend.url(path));
  EXPECT_EQ(response.status, 200) << path << ": " << response.body;
  return Json::parse(response.body);
}

namespace {

Json parsed_or_text(const std::string& text) {
  Json parsed = core::parse_json_or_discarded(text);
  // Content that does not parse comes back as a JSON string holding the raw text, so callers can
  // still compare it with a plain message.
  return parsed.is_discarded() ? Json(text) : parsed;
}

// Anthropic tool results may carry their content as a string or as a list of text blocks.
std::string anthropic_content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const Json& block : content)
      if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
  }
  return text;
}

}  // namespace

std::map<std::string, Json> tool_results_in(const FakeModelRequest& request) {
  std::map<std::string, Json> results;
  const Json& messages = request.body["messages"];
  if (!messages.is_array()) return results;
  for (const Json& message : messages) {
    // The Anthropic format sends tool results as content blocks of type tool_result keyed by
    // tool_use_id. The other format sends one message with role "tool" per result, keyed by
    // tool_call_id. A later result with the same id overwrites an earlier one.
    if (request.anthropic()) {
      if (!message["content"].is_array()) continue;
      for (const Json& block : message["content"]) {
        if (block.value("type", "") != "tool_result") continue;
        results[block.value("tool_use_id", "")] = parsed_or_text(anthropic_content_text(block["content"]));
      }
    } else if (message.value("role", "") == "tool") {
      results[message.value("tool_call_id", "")] = parsed_or_text(message.value("content", ""));
    }
  }
  return results;
}

}  // namespace corvantis::testing
