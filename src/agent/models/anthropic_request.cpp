// The request body of the Anthropic Messages client.
#include "corvantis/agent/models/anthropic_chat_model.h"

namespace corvantis::agent::models {
namespace {

using core::Json;

bool empty_text_block(const Json& block) {
  return block.is_object() && block.value("type", "") == "text" && block.value("text", "").empty();
}

// A message content as a list of blocks: a string becomes one text block; empty text is left out.
Json content_blocks(const Json& content) {
  // Content that is neither a string nor an array yields no blocks, which append then drops.
  Json blocks = Json::array();
  if (content.is_string()) {
    if (!content.get<std::string>().empty()) blocks.push_back({{"type", "text"}, {"text", content}});
  } else if (content.is_array()) {
    for (const auto& block : content)
      if (!empty_text_block(block)) blocks.push_back(block);
  }
  return blocks;
}

Json assistant_blocks(const Message& message) {
  Json blocks = Json::array();
  // tool_use blocks in the content are removed and rebuilt from tool_calls. Each call is therefore
  // sent once, after the text, with its args as input.
  for (auto& block : content_blocks(message.content))
    if (!(block.is_object() && block.value("type", "") == "tool_use")) blocks.push_back(block);
  for (const auto& call : message.tool_calls)
    blocks.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.args}});
  return blocks;
}

Json tool_result_block(const Message& message) {
  Json content = message.content.is_array() ? content_blocks(message.content) : message.content;
  // Array content loses its empty text blocks. An object, a number or null is sent as its JSON
  // text; for example, null becomes "null".
  if (!content.is_string() && !content.is_array()) content = core::dump_json(content);
  return {{"type", "tool_result"}, {"tool_use_id", message.tool_call_id}, {"content", content}};
}

// Appends `blocks` as a message of `role`, merged into the previous message when it has that role.
void append(Json& messages, const char* role, Json blocks) {
  // An empty message adds nothing, so it neither creates an empty turn nor splits a merge.
  if (blocks.empty()) return;
  // Merging keeps roles alternating: a human message followed by two tool results becomes one user
  // message holding the text block and both tool_result blocks.
  if (!messages.empty() && messages.back()["role"] == role) {
    for (auto& block : blocks) messages.back()["content"].push_back(std::move(block));
    return;
  }
  messages.push_back({{"role", role}, {"content", std::move(blocks)}});
}

Json convert_messages(const std::vector<Message>& history) {
  Json messages = Json::array();
  for (const auto& message : history) {
    switch (message.type) {
      case MessageType::Human:
      // System messages in the history go out as user content; request.system_blocks fills the
      // separate system field.
      case MessageType::System:
        append(messages, "user", content_blocks(message.content));
        break;
      case MessageType::Ai:
        append(messages, "assistant", assistant_blocks(message));
        break;
      case MessageType::Tool:
        append(messages, "user", Json::array({tool_result_block(message)}));
        break;
    }
  }
  return messages;
}

Json convert_tools(const ChatRequest& request) {
  Json tools = Json::array();
  for (const auto& tool : request.tools)
    tools.push_back({{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}});
  // Only the last tool gets cache_control, which marks the end of the tool list as the cache
  // breakpoint.
  if (request.cache_last_tool && !tools.empty()) tools.back()["cache_control"] = {{"type", "ephemeral"}};
  return tools;
}

}  // namespace

Json AnthropicChatModel::request_body(const ChatRequest& request) const {
  Json body = {{"model", options_.model}, {"max_tokens", options_.max_tokens}};
  if (!request.system_blocks.empty()) body["system"] = request.system_blocks;
  body["messages"] = convert_messages(request.messages);
  if (!request.tools.empty()) body["tools"] = convert_tools(request);
  if (request.forced_tool) body["tool_choice"] = {{"type", "tool"}, {"name", *request.forced_tool}};
  if (options_.compaction_trigger) {
    body["context_management"] = {
        {"edits",
         Json::array({{{"type", "compact_20260112"},
                       {"trigger", {{"type", "input_tokens"}, {"value", *options_.compaction_trigger}}}}})}};
  }
  // stream is always true, because the client reads only the event-stream answer.
  body["stream"] = true;
  return body;
}

}  // namespace corvantis::agent::models
