/*
 * Estimates message sizes in tokens and trims a conversation to the newest stretch that fits a
 * token budget, keeping a leading system message whenever there is one. trim_history walks
 * backwards from the last human or tool message, adding older messages while their rough estimates
 * fit. It then drops leading messages up to the first human one, so the kept window opens on a
 * user turn. estimate_tokens is a separate, coarser total that counts content only.
 */
#include <algorithm>

#include "corvantis/agent/context_window.h"
#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;

namespace {

constexpr long long kPerMessageAllowance = 4;

std::size_t textual_length(const Json& value) {
  if (value.is_string()) return core::utf8_length(value.get_ref<const std::string&>());
  // Non-strings are measured by their compact dump; invalid UTF-8 is replaced rather than
  // throwing.
  return core::utf8_length(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::size_t content_length(const Json& content) {
  if (!content.is_array()) return textual_length(content);
  std::size_t length = 0;
  for (const Json& block : content) length += textual_length(block);
  return length;
}

// About four characters per token, tool calls included, plus a small allowance per message.
long long approximate_tokens(const Message& message) {
  std::size_t chars = content_length(message.content);
  for (const ToolCall& call : message.tool_calls) chars += call.name.size() + textual_length(call.args);
  // Rounds up: 10 characters give (10 + 3) / 4 = 3 tokens, plus the allowance of 4, for 7.
  return static_cast<long long>((chars + 3) / 4) + kPerMessageAllowance;
}

bool ends_a_window(const Message& message) {
  return message.type == MessageType::Human || message.type == MessageType::Tool;
}

}  // namespace

long long trim_max_tokens() { return core::Env::integer("CORVANTIS_TRIM_MAX_TOKENS", kDefaultTrimMaxTokens); }

long long estimate_tokens(const std::vector<Message>& messages) {
  long long total = 0;
  for (const Message& message : messages) {
    // Every message counts at least 1: content of 3 characters gives 3 / 4 = 0, raised to 1.
    total += std::max<long long>(1, static_cast<long long>(content_length(message.content) / 4));
  }
  return total;
}

std::vector<Message> trim_history(const std::vector<Message>& messages, long long max_tokens) {
  const bool has_system = !messages.empty() && messages.front().type == MessageType::System;
  const std::size_t first = has_system ? 1 : 0;
  // The system message is kept even when its own estimate already exceeds max_tokens, which then
  // leaves room for nothing else.
  long long used = has_system ? approximate_tokens(messages.front()) : 0;
  // end backs up past trailing messages that are neither human nor tool, so those are never kept.
  std::size_t end = messages.size();
  while (end > first && !ends_a_window(messages[end - 1])) --end;
  std::size_t begin = end;
  // Stops at the first message that does not fit; older, smaller ones are not considered.
  while (begin > first && used + approximate_tokens(messages[begin - 1]) <= max_tokens) {
    used += approximate_tokens(messages[--begin]);
  }
  while (begin < end && messages[begin].type != MessageType::Human) ++begin;

  // begin was then advanced to the first human message in the window; with none, only the system
  // message is kept.
  std::vector<Message> kept;
  if (has_system) kept.push_back(messages.front());
  kept.insert(kept.end(), messages.begin() + static_cast<std::ptrdiff_t>(begin),
              messages.begin() + static_cast<std::ptrdiff_t>(end));
  return kept;
}

}  // namespace corvantis::agent
