// The chat-model seam: one streaming call of a chat model, whatever the provider. Implementations
// exist for the Anthropic Messages API, OpenAI chat completions, Azure OpenAI and the hosted proxy
// (models/), and tests substitute scripted fakes.
//
// Implementations must be safe for concurrent invoke() calls from several threads.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "corvantis/agent/message.h"
#include "corvantis/core/json.h"

namespace corvantis::agent {

struct ToolDefinition {
  std::string name;
  std::string description;
  core::Json input_schema = core::Json::object();  // JSON Schema of the arguments
};

struct ChatRequest {
  // System prompt as text blocks {"type": "text", "text": ..., optional "cache_control"}. Providers
  // other than Anthropic receive the texts without the markers.
  std::vector<core::Json> system_blocks;
  std::vector<Message> messages;
  std::vector<ToolDefinition> tools;  // in the order they are sent
  // Anthropic only: add {"cache_control": {"type": "ephemeral"}} to the last tool definition.
  bool cache_last_tool = false;
  // When set, the model must call this tool (Anthropic: tool_choice {"type": "tool", "name": ...}).
  std::optional<std::string> forced_tool;
};

// One streamed piece of a tool call. The first piece of a call normally carries name and id.
struct ToolCallChunk {
  int index = 0;  // position of the call within the response
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string args_delta;  // a piece of the JSON argument text, often empty
};

// One streamed piece of the assistant's answer.
struct MessageChunk {
  std::string text;
  std::vector<ToolCallChunk> tool_call_chunks;
};

using ChunkCallback = std::function<void(const MessageChunk&)>;

// A failed model call. `status` is the provider's HTTP status, 0 when the request never got one.
class ModelError : public std::runtime_error {
 public:
  ModelError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Thrown by invoke() when `stop` was requested before the answer was complete.
class ModelCancelled : public std::runtime_error {
 public:
  ModelCancelled() : std::runtime_error("model call cancelled") {}
};

class ChatModel {
 public:
  virtual ~ChatModel() = default;
  // "anthropic", "openai", "azure-openai"; a hosted client names the provider it speaks.
  virtual std::string provider() const = 0;
  // The model name, or the Azure deployment.
  virtual std::string model() const = 0;
  // True for the Anthropic Messages wire format (direct or hosted): cache markers are honoured.
  virtual bool speaks_anthropic() const { return provider() == "anthropic"; }

  // Makes one streamed call. `on_chunk` receives every piece as it arrives, on the calling thread.
  // Returns the complete assistant message (tool calls with parsed arguments, usage figures). Throws
  // ModelError on a provider or connection failure and ModelCancelled once `stop` is requested.
  virtual Message invoke(const ChatRequest& request, const ChunkCallback& on_chunk, std::stop_token stop) = 0;
};

}  // namespace corvantis::agent
