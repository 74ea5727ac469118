// The request body of the chat-completions client.
#include "corvantis/agent/models/openai_chat_model.h"

#include "corvantis/core/text.h"

namespace corvantis::agent::models {
namespace {

using core::Json;

// Each block is either a bare string or an object whose "text" field is taken. Empty texts are
// dropped and the rest are joined by a blank line, so ["a", {"text": "b"}, {"type": "x"}] gives
// "a\n\nb".
std::string system_text(const std::vector<Json>& blocks) {
  std::vector<std::string> texts;
  for (const auto& block : blocks) {
    std::string text = block.is_string() ? block.get<std::string>() : block.value("text", "");
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return core::join(texts, "\n\n");
}

Json assistant_message(const Message& message) {
  std::string text = message.text("\n");
  // Content is JSON null rather than an empty string when the turn has no text, as in a turn that
  // only calls tools.
  Json out = {{"role", "assistant"}, {"content", text.empty() ? Json() : Json(text)}};
  if (message.tool_calls.empty()) return out;
  Json calls = Json::array();
  for (const auto& call : message.tool_calls) {
    // Arguments go out as serialized JSON text, not as a nested object.
    calls.push_back({{"id", call.id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", core::dump_json(call.args)}}}});
  }
  out["tool_calls"] = std::move(calls);
  return out;
}

Json convert_message(const Message& message) {
  switch (message.type) {
    case MessageType::Human:
      return {{"role", "user"}, {"content", message.text("\n")}};
    case MessageType::System:
      return {{"role", "system"}, {"content", message.text("\n")}};
    case MessageType::Ai:
      return assistant_message(message);
    case MessageType::Tool:
      // Tool messages leave the switch and take the form after it, which links the result to its
      // call by tool_call_id.
      break;
  }
  return {{"role", "tool"}, {"tool_call_id", message.tool_call_id}, {"content", message.text("\n")}};
}

}  // namespace

Json OpenAIChatModel::request_body(const ChatRequest& request) const {
  Json messages = Json::array();
  // The joined system blocks become one leading system message, added only when they hold any
  // text.
  if (std::string system = system_text(request.system_blocks); !system.empty())
    messages.push_back({{"role", "system"}, {"content", system}});
  for (const auto& message : request.messages) messages.push_back(convert_message(message));
  Json body = {{"model", options_.model}, {"messages", std::move(messages)}, {"max_tokens", options_.max_tokens}};
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& tool : request.tools) {
      tools.push_back({{"type", "function"},
                       {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.input_schema}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (request.forced_tool) body["tool_choice"] = {{"type", "function"}, {"function", {{"name", *request.forced_tool}}}};
  // Streaming is always requested, with include_usage so that the stream also reports token usage.
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  return body;
}

}  // namespace corvantis::agent::models
