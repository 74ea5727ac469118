/*
 * Defines the chat message model used by the agent: four message kinds, a factory for each, a text
 * view over string or block content, and JSON conversion. Serialization writes optional fields
 * only when they are set, and parsing reads the same shape back. Parsing throws only when the
 * message is not an object or its type is unknown; other bad fields fall back to defaults.
 */
#include "corvantis/agent/message.h"

#include <stdexcept>

#include "corvantis/core/ids.h"

namespace corvantis::agent {

using core::Json;

std::string_view to_string(MessageType type) {
  switch (type) {
    case MessageType::Human: return "human";
    case MessageType::Ai: return "ai";
    case MessageType::Tool: return "tool";
    case MessageType::System: return "system";
  }
  // Reached only for an enum value outside the four cases, which is written as "human".
  return "human";
}

// Matching is exact and case-sensitive, so "Human" yields no type.
std::optional<MessageType> message_type_from(std::string_view text) {
  if (text == "human") return MessageType::Human;
  if (text == "ai") return MessageType::Ai;
  if (text == "tool") return MessageType::Tool;
  if (text == "system") return MessageType::System;
  return std::nullopt;
}

// The factories leave id empty; apply_update assigns one when the message is stored.
Message Message::human(std::string text) {
  Message m;
  m.type = MessageType::Human;
  m.content = std::move(text);
  return m;
}

Message Message::system(Json content) {
  Message m;
  m.type = MessageType::System;
  m.content = std::move(content);
  return m;
}

Message Message::ai(Json content, std::vector<ToolCall> tool_calls) {
  Message m;
  m.type = MessageType::Ai;
  m.content = std::move(content);
  m.tool_calls = std::move(tool_calls);
  return m;
}

Message Message::tool(std::string tool_call_id, std::string name, Json content) {
  Message m;
  m.type = MessageType::Tool;
  m.tool_call_id = std::move(tool_call_id);
  m.name = std::move(name);
  m.content = std::move(content);
  return m;
}

// String content is returned whole. Array content joins the "text" of every object block whose
// type is "text", skipping all other blocks. For example, [text "a", image, text "b"] with
// separator "\n" gives "a\nb". Any other content gives "".
std::string Message::text(std::string_view separator) const {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const Json& block : content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto text = block.find("text");
    if (type == block.end() || *type != "text" || text == block.end() || !text->is_string()) continue;
    if (!first) out += separator;
    out += text->get<std::string>();
    first = false;
  }
  return out;
}

// The id is always written, even when empty. Tool calls, tool_call_id, name and usage appear only
// when set.
Json to_json(const Message& message) {
  Json out = Json::object();
  out["type"] = to_string(message.type);
  out["id"] = message.id;
  out["content"] = message.content;
  if (!message.tool_calls.empty()) {
    Json calls = Json::array();
    for (const ToolCall& call : message.tool_calls) {
      calls.push_back(Json{{"name", call.name}, {"args", call.args}, {"id", call.id}});
    }
    out["tool_calls"] = std::move(calls);
  }
  if (!message.tool_call_id.empty()) out["tool_call_id"] = message.tool_call_id;
  if (!message.name.empty()) out["name"] = message.name;
  if (!message.usage.is_null()) out["usage"] = message.usage;
  return out;
}

namespace {
// A missing or non-string field reads as "" instead of failing.
std::string string_field(const Json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

Message message_from_json(const Json& value) {
  if (!value.is_object()) throw std::invalid_argument("message is not an object");
  auto type = message_type_from(string_field(value, "type"));
  if (!type) throw std::invalid_argument("message has no known type");
  Message m;
  m.type = *type;
  m.id = string_field(value, "id");
  // Content of any other JSON type is ignored, leaving the default.
  if (auto it = value.find("content"); it != value.end() && (it->is_string() || it->is_array())) m.content = *it;
  if (auto it = value.find("tool_calls"); it != value.end() && it->is_array()) {
    for (const Json& call : *it) {
      if (!call.is_object()) continue;
      ToolCall tc;
      tc.id = string_field(call, "id");
      tc.name = string_field(call, "name");
      // Non-object args are ignored, leaving the call's default args.
      if (auto args = call.find("args"); args != call.end() && args->is_object()) tc.args = *args;
      m.tool_calls.push_back(std::move(tc));
    }
  }
  m.tool_call_id = string_field(value, "tool_call_id");
  m.name = string_field(value, "name");
  // Usage is copied whatever its JSON type.
  if (auto it = value.find("usage"); it != value.end()) m.usage = *it;
  return m;
}

Json to_json(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (const Message& m : messages) out.push_back(to_json(m));
  return out;
}

std::vector<Message> messages_from_json(const Json& value) {
  std::vector<Message> out;
  // A non-array yields no messages. A single bad element throws, and the whole list is lost.
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(message_from_json(item));
  return out;
}

std::string new_message_id() { return core::uuid4(); }

}  // namespace corvantis::agent
