/*
 * Three passes that rewrite copies of the conversation before a model call: they drop compaction
 * blocks and block indexes, give each unanswered tool call a placeholder result, and cut long tool
 * results to their tail. sanitize_history chains them in that order.
 */
#include <set>

#include "corvantis/agent/context_window.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;

namespace {

constexpr const char* kIncompleteCall =
    "[Corvantis: tool call did not complete (prior turn aborted before the tool returned). Continue from this point.]";

// Non-object blocks are kept as they are; object blocks lose only their index key.
Json stripped_blocks(const Json& blocks) {
  Json kept = Json::array();
  for (const Json& block : blocks) {
    if (block.is_object() && block.value("type", Json()) == "compaction") continue;
    Json copy = block;
    if (copy.is_object()) copy.erase("index");
    kept.push_back(std::move(copy));
  }
  return kept;
}

// The ids answered by the tool results directly after position `at`.
std::set<std::string> answered_after(const std::vector<Message>& history, std::size_t at) {
  std::set<std::string> ids;
  // Only the unbroken run of tool messages right after the call counts; a result that comes after
  // any other message leaves the call unanswered.
  for (std::size_t i = at + 1; i < history.size() && history[i].type == MessageType::Tool; ++i) {
    ids.insert(history[i].tool_call_id);
  }
  return ids;
}

}  // namespace

std::vector<Message> strip_compaction_index(std::vector<Message> history) {
  for (Message& message : history) {
    if (message.content.is_array()) message.content = stripped_blocks(message.content);
  }
  return history;
}

std::vector<Message> heal_orphan_tool_calls(const std::vector<Message>& history) {
  std::vector<Message> healed;
  healed.reserve(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    healed.push_back(history[i]);
    if (history[i].type != MessageType::Ai || history[i].tool_calls.empty()) continue;
    const std::set<std::string> answered = answered_after(history, i);
    for (const ToolCall& call : history[i].tool_calls) {
      if (answered.contains(call.id)) continue;
      // Placeholders go straight after the assistant message, ahead of the real results that the
      // loop copies next.
      healed.push_back(Message::tool(call.id, call.name.empty() ? "unknown" : call.name, kIncompleteCall));
    }
  }
  return healed;
}

std::vector<Message> truncate_tool_results(std::vector<Message> history) {
  for (Message& message : history) {
    if (message.type != MessageType::Tool || !message.content.is_string()) continue;
    const std::string& text = message.content.get_ref<const std::string&>();
    const std::size_t total = core::utf8_length(text);
    if (total <= kToolResultCap) continue;
    // Count from the front so the tail never starts inside a character.
    const std::size_t head = core::utf8_prefix(text, total - kToolResultTail).size();
    message.content = "[Corvantis: tool output truncated; showing last " + std::to_string(kToolResultTail) + " of " +
                      std::to_string(total) + " chars]\n" + text.substr(head);
  }
  return history;
}

std::vector<Message> sanitize_history(std::vector<Message> history) {
  // Truncation runs last, so it also sees the placeholders, which stay under the cap.
  return truncate_tool_results(heal_orphan_tool_calls(strip_compaction_index(std::move(history))));
}

}  // namespace corvantis::agent
