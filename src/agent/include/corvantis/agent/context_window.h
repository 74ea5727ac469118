// Context-window management: the `summarize` node, which decides what history the model sees (all
// of it, a trimmed tail, or a running summary followed by the newest messages), and the three passes
// that make that history valid to send just before each model call.
//
// The `messages` channel, the conversation the user sees, is never shortened; only
// `summarized_messages` changes. The passes work on copies: the stored conversation keeps what the
// provider returned, and the repaired form is rebuilt on every call (the texts are fixed, so the
// provider's prompt cache stays valid from one call to the next).
//
// Pure functions over their arguments (plus environment reads and the summary model call); safe from
// any thread.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "corvantis/agent/graph.h"

namespace corvantis::agent {

inline constexpr long long kDefaultTrimMaxTokens = 80000;
inline constexpr std::size_t kMinMessagesToSummarize = 6;
inline constexpr std::size_t kRecentMessagesKept = 8;
inline constexpr std::size_t kSummaryLineCap = 1500;
inline constexpr std::size_t kToolResultCap = 4096;
inline constexpr std::size_t kToolResultTail = kToolResultCap - 80;

// The model that writes summaries and the name its usage is priced under.
struct SummaryModel {
  std::shared_ptr<ChatModel> model;
  std::string price_name;
};

struct SummarizeSetup {
  const GraphDeps& deps;  // fold_budget
  const SummaryModel& summary;
  bool compaction = false;  // provider-side compaction: the history is passed through whole
};

// CORVANTIS_TRIM_MAX_TOKENS, 80000 when unset or not an integer.
long long trim_max_tokens();

// Runs the node: always writes summarized_messages; when it made a summary also context and budget.
// Never fails the turn: a failing trim or summary call falls back with a "[summarize] " log line.
// Throws RunCancelled when `stop` is requested during the summary call.
StateUpdate run_summarize_node(const SummarizeSetup& setup, const AgentState& state, GraphObserver& observer,
                               std::stop_token stop);

// The newest messages whose approximate token count fits `max_tokens`, never splitting a message,
// starting at a human message and ending at a human or tool message, with a leading system message
// kept. Throws when a message cannot be measured.
std::vector<Message> trim_history(const std::vector<Message>& messages, long long max_tokens);

// Characters / 4 (rounded down, at least 1) summed over the messages.
long long estimate_tokens(const std::vector<Message>& messages);

// Drops `compaction` blocks and the `index` key of every other block.
std::vector<Message> strip_compaction_index(std::vector<Message> history);
// Adds a "did not complete" result right after an assistant message for each of its calls that has
// no result directly following it.
std::vector<Message> heal_orphan_tool_calls(const std::vector<Message>& history);
// Replaces tool results longer than 4096 characters by a header and their last 4016 characters.
std::vector<Message> truncate_tool_results(std::vector<Message> history);

// The three passes in the order the agent node applies them.
std::vector<Message> sanitize_history(std::vector<Message> history);

}  // namespace corvantis::agent
