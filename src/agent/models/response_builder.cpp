/*
 * Implements the streamed-answer builder. Text, tool-call pieces and other blocks build up across
 * stream events, and each text or tool piece is passed on at once through emit. build then turns
 * the totals into one assistant message with usage attached. piece_index and usage_figures are
 * free helpers: one reads a piece's index, the other shapes usage figures.
 */
#include "response_builder.h"

#include <limits>

namespace corvantis::agent::models {

void ResponseBuilder::reset() {
  text_.clear();
  calls_.clear();
  blocks_.clear();
  usage_ = nullptr;
  delivered_ = false;
}

void ResponseBuilder::emit(const MessageChunk& chunk) {
  // Set before the callback runs, so a piece counts as delivered even if the callback throws.
  delivered_ = true;
  if (on_chunk_) on_chunk_(chunk);
}

void ResponseBuilder::add_text(std::string_view text) {
  // Empty pieces are dropped, so they neither reach the callback nor mark the answer as delivered.
  if (text.empty()) return;
  text_ += text;
  emit(MessageChunk{std::string(text), {}});
}

void ResponseBuilder::add_tool_piece(int index, std::optional<std::string> id, std::optional<std::string> name,
                                     std::string_view args_delta) {
  // The first piece for an index creates its entry. A later non-empty id replaces the stored one,
  // while name and argument pieces are appended.
  PendingCall& call = calls_[index];
  if (id && !id->empty()) call.id = *id;
  if (name && !name->empty()) call.name += *name;
  call.args += args_delta;
  emit(MessageChunk{"", {ToolCallChunk{index, std::move(id), std::move(name), std::string(args_delta)}}});
}

void ResponseBuilder::add_block(core::Json block) { blocks_.push_back(std::move(block)); }

Message ResponseBuilder::build() const {
  std::vector<ToolCall> tool_calls;
  for (const auto& [index, call] : calls_) {
    // A call without an id cannot be answered, and one without a name cannot be run.
    if (call.id.empty()) throw ModelError(0, "the model sent a tool call without an id");
    if (call.name.empty()) throw ModelError(0, "the model sent a tool call without a name");
    // No argument text means an empty object. Text that does not parse to an object throws below,
    // so "[1]" and "{" both fail.
    core::Json args = call.args.empty() ? core::Json::object() : core::parse_json_or_discarded(call.args);
    if (!args.is_object())
      throw ModelError(0, "the model sent malformed arguments for the tool call '" + call.name + "'");
    tool_calls.push_back(ToolCall{call.id, call.name, std::move(args)});
  }
  core::Json content = text_;
  // Without other blocks the content is the plain text string. With them it is an array of the
  // blocks, followed by the text as a final text block.
  if (!blocks_.empty()) {
    content = core::Json::array();
    for (const auto& block : blocks_) content.push_back(block);
    if (!text_.empty()) content.push_back({{"type", "text"}, {"text", text_}});
  }
  Message message = Message::ai(std::move(content), std::move(tool_calls));
  message.usage = usage_;
  return message;
}

int piece_index(const core::Json& object) {
  auto it = object.find("index");
  if (it == object.end()) return 0;
  // Any integer within int's range is accepted, so -1 passes. A float such as 1.0, a string, or
  // 2147483648 throws.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    return static_cast<int>(it->get<std::uint64_t>());
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<long long>() >= std::numeric_limits<int>::min() &&
      it->get<long long>() <= std::numeric_limits<int>::max())
    return static_cast<int>(it->get<long long>());
  throw ModelError(0, "the model sent a stream event with an invalid index");
}

core::Json usage_figures(long long input_total, long long output, long long cache_read, long long cache_creation) {
  return {{"input_tokens", input_total},
          {"output_tokens", output},
          {"input_token_details", {{"cache_read", cache_read}, {"cache_creation", cache_creation}}}};
}

}  // namespace corvantis::agent::models
