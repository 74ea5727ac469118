// Assembles one streamed assistant answer from provider events: forwards every piece to the caller's
// chunk callback as it arrives and builds the final message (text, tool calls with parsed arguments,
// other content blocks, usage). One builder per call; not thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/agent/chat_model.h"

namespace corvantis::agent::models {

class ResponseBuilder {
 public:
  explicit ResponseBuilder(const ChunkCallback& on_chunk) : on_chunk_(on_chunk) {}

  // Forgets everything received so far (a retried attempt starts afresh).
  void reset();
  void add_text(std::string_view text);
  // A piece of tool call `index`: its id and name when known, and a piece of its JSON arguments.
  void add_tool_piece(int index, std::optional<std::string> id, std::optional<std::string> name,
                      std::string_view args_delta);
  // A content block of another kind (kept in the message content as received).
  void add_block(core::Json block);
  void set_usage(core::Json usage) { usage_ = std::move(usage); }
  // True once any piece went to the chunk callback.
  bool delivered() const { return delivered_; }
  // The complete message. Throws ModelError when a tool call has no id or no name, or its arguments
  // are not a JSON object.
  Message build() const;

 private:
  struct PendingCall {
    std::string id;
    std::string name;
    std::string args;
  };
  void emit(const MessageChunk& chunk);

  const ChunkCallback& on_chunk_;
  std::string text_;
  std::map<int, PendingCall> calls_;
  std::vector<core::Json> blocks_;
  core::Json usage_;
  bool delivered_ = false;
};

// The "index" of a stream event's piece (0 when it names none). Throws ModelError when it is not a
// whole number that fits an int.
int piece_index(const core::Json& object);

// Usage figures in the shared form: input = every kind of input token.
core::Json usage_figures(long long input_total, long long output, long long cache_read, long long cache_creation);

}  // namespace corvantis::agent::models
