// Conversation messages and the agent thread's state.
//
// A message has a type (human, ai, tool, system), an id and content that is either a string or a list
// of content blocks (JSON objects with a "type", e.g. {"type": "text", "text": "..."}). Assistant
// messages may carry tool calls and the usage figures of the model call that produced them; tool
// results carry the id of the call they answer and the tool's name.
//
// Plain value types; not synchronised.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::agent {

enum class MessageType { Human, Ai, Tool, System };

// "human", "ai", "tool", "system".
std::string_view to_string(MessageType type);
// nullopt for any other text.
std::optional<MessageType> message_type_from(std::string_view text);

struct ToolCall {
  std::string id;
  std::string name;
  core::Json args = core::Json::object();
};

struct Message {
  MessageType type = MessageType::Human;
  std::string id;                    // assigned when the message enters a state with an empty id
  core::Json content = "";           // a string or a list of blocks
  std::vector<ToolCall> tool_calls;  // ai only
  std::string tool_call_id;          // tool only
  std::string name;                  // tool only: the tool's name
  // ai only: {"input_tokens", "output_tokens", "input_token_details": {"cache_read", "cache_creation"}},
  // or null when the provider reported none. input_tokens counts every kind of input token.
  core::Json usage;

  static Message human(std::string text);
  static Message system(core::Json content);
  static Message ai(core::Json content, std::vector<ToolCall> tool_calls = {});
  static Message tool(std::string tool_call_id, std::string name, core::Json content);

  // String content unchanged; for a block list, the "text" of every text block joined by `separator`.
  std::string text(std::string_view separator = "") const;
};

// Lossless JSON form (also what snapshots store): {"type", "id", "content", and when non-empty
// "tool_calls", "tool_call_id", "name", "usage"}.
core::Json to_json(const Message& message);
// Throws std::invalid_argument on a value that is not a message object.
Message message_from_json(const core::Json& value);

core::Json to_json(const std::vector<Message>& messages);
std::vector<Message> messages_from_json(const core::Json& value);

// A new message id (unique, text).
std::string new_message_id();

}  // namespace corvantis::agent
