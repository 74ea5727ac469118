/*
 * Decides whether the latest user message asks the agent to store something, so the caller can
 * force a `remember` tool call. latest_human_text picks the newest human message, trims it and
 * drops a leading "[Reply in" line. should_force_remember then needs three things: the
 * CORVANTIS_DISABLE_FORCE_REMEMBER flag off, a bound tool named exactly "remember", and text that
 * opens with a memory verb.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "corvantis/agent/agent_node.h"
#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view skip_leading_space(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// A memory verb at the start of `text`, ended by a blank, a comma, a colon or a hyphen.
bool starts_with_memory_verb(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kVerbs = {
      "remember", "save", "note", "store", "record", "memorize", "keep in mind", "don't forget"};
  const std::string lowered = core::to_lower(skip_leading_space(text));
  for (std::string_view verb : kVerbs) {
    // The strict `<=` requires a character after the verb, so "remember" alone fails, "remember:
    // tabs" passes, and "remembers" fails because 's' is not a separator.
    if (lowered.size() <= verb.size() || lowered.compare(0, verb.size(), verb) != 0) continue;
    const char next = lowered[verb.size()];
    if (is_space(next) || next == ',' || next == ':' || next == '-') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> latest_human_text(const std::vector<Message>& history) {
  auto human = std::find_if(history.rbegin(), history.rend(),
                            [](const Message& m) { return m.type == MessageType::Human; });
  if (human == history.rend()) return std::nullopt;
  std::string text(core::trim(human->text(" ")));
  // The prefix line is dropped only when a newline follows it; a single-line "[Reply in..." text
  // is kept whole.
  if (text.starts_with("[Reply in")) {
    const auto line_break = text.find('\n');
    if (line_break != std::string::npos) text = std::string(skip_leading_space(text.substr(line_break + 1)));
  }
  return text;
}

bool should_force_remember(const std::vector<Message>& history, const std::vector<ToolDefinition>& tools) {
  if (core::Env::flag("CORVANTIS_DISABLE_FORCE_REMEMBER")) return false;
  const bool bound = std::any_of(tools.begin(), tools.end(), [](const ToolDefinition& t) { return t.name == "remember"; });
  if (!bound) return false;
  const auto text = latest_human_text(history);
  return text && starts_with_memory_verb(*text);
}

}  // namespace corvantis::agent
