/*
 * Builds the message list the model sees for a turn, summarizing older history once it exceeds the
 * token budget. In compaction mode the messages pass unchanged, and under budget they are only
 * trimmed. Over budget, messages whose ids are already folded are dropped, the rest are split into
 * older and recent parts, and the summary model is asked to extend the running summary with the
 * older part. On success the result is a system summary message followed by the recent part, and
 * context records the new summary and the folded ids. When no summary is made, the unfolded
 * messages are used behind the prior summary.
 */
#include <set>

#include "corvantis/agent/context_window.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;

namespace {

constexpr const char* kSummaryHeader = "[Conversation summary so far]\n";
constexpr const char* kInstruction =
    "You are summarizing a developer-agent conversation so the agent can keep working without losing context. "
    "Capture: decisions made, artifacts created or modified, tool results worth remembering, and user "
    "preferences. CRITICAL: if any task or subtask is still in progress or not yet completed, end the summary "
    "with a 'STILL TODO:' section that lists exactly what remains \u2014 this ensures the agent resumes unfinished "
    "work instead of stopping. Keep it tight \u2014 prose paragraphs, no bullet soup. Target ~400 words.";
constexpr const char* kMidTaskNote =
    "\n\n[Note: summarization occurred mid-task. The tool result above is the latest step \u2014 continue the task "
    "from here.]";

// prior and ids come from the context keys running_summary and summarized_ids; each stays empty
// when its key is absent or holds the wrong type.
struct SummaryState {
  std::string prior;
  Json ids = Json::array();
};

SummaryState summary_state(const Json& context) {
  SummaryState state;
  if (!context.is_object()) return state;
  const Json summary = context.value("running_summary", Json());
  if (summary.is_string()) state.prior = std::string(core::trim(summary.get<std::string>()));
  const Json ids = context.value("summarized_ids", Json());
  if (ids.is_array()) state.ids = ids;
  return state;
}

// Drops every message whose id appears among the folded ids. Non-string ids are ignored, and all
// messages sharing a folded id are dropped.
std::vector<Message> unsummarized(const std::vector<Message>& messages, const Json& ids) {
  std::set<std::string> folded;
  for (const Json& id : ids) {
    if (id.is_string()) folded.insert(id.get<std::string>());
  }
  std::vector<Message> rest;
  for (const Message& message : messages) {
    if (!folded.contains(message.id)) rest.push_back(message);
  }
  return rest;
}

// The prior summary is prepended as a system message, so the model still sees what was folded
// away.
std::vector<Message> with_prior(const std::string& prior, std::vector<Message> messages) {
  if (prior.empty()) return messages;
  messages.insert(messages.begin(), Message::system(kSummaryHeader + prior));
  return messages;
}

// Where the recent part begins; it never begins with a tool result.
std::size_t split_point(const std::vector<Message>& messages) {
  // Capping keep at size - 1 leaves at least one older message. Example: with 10 messages and
  // kRecentMessagesKept at 4, split starts at 6. If messages 6 and 5 are tool results it moves to
  // 4, keeping those results in the recent part together with the message before them.
  const std::size_t keep = std::min(kRecentMessagesKept, messages.size() - 1);
  std::size_t split = messages.size() - keep;
  while (split > 0 && messages[split].type == MessageType::Tool) --split;
  return split;
}

// Flattens content to plain text for the prompt. Text blocks give their text, other blocks give
// their JSON with invalid UTF-8 replaced, and an AI message's tool calls are appended by name,
// e.g. "done [tool_calls: read, write]".
std::string rendered_text(const Message& message) {
  std::vector<std::string> parts;
  if (message.content.is_string()) {
    parts.push_back(message.content.get<std::string>());
  } else if (message.content.is_array()) {
    for (const Json& block : message.content) {
      const bool has_text = block.is_object() && block.contains("text") && block["text"].is_string();
      parts.push_back(has_text ? block["text"].get<std::string>()
                               : block.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  std::string text = core::join(parts, " ");
  if (message.type == MessageType::Ai && !message.tool_calls.empty()) {
    std::vector<std::string> names;
    for (const ToolCall& call : message.tool_calls) names.push_back(call.name);
    text += (text.empty() ? "" : " ") + ("[tool_calls: " + core::join(names, ", ") + "]");
  }
  return text;
}

std::string summary_prompt(const std::string& prior, const std::vector<Message>& older) {
  std::vector<std::string> lines;
  for (const Message& message : older) {
    // Each line is "type: text", cut to kSummaryLineCap by utf8_prefix, which bounds any single
    // message's share of the prompt.
    lines.push_back(std::string(to_string(message.type)) + ": " + core::utf8_prefix(rendered_text(message), kSummaryLineCap));
  }
  std::string prompt = kInstruction;
  // The prior summary goes into the prompt, and the reply later replaces it as the whole running
  // summary rather than being appended to it.
  if (!prior.empty()) prompt += "\n\nExisting summary to extend:\n" + prior;
  return prompt + "\n\nNew conversation segment to fold in:\n" + core::join(lines, "\n");
}

// The summary model's answer, or nullopt (logged) when the call failed.
std::optional<Message> ask_summary(const SummarizeSetup& setup, const std::string& prompt, GraphObserver& observer,
                                   std::stop_token stop) {
  ChatRequest request;
  request.messages = {Message::human(prompt)};
  try {
    // Streamed chunks are forwarded to the observer under the "summarize" node, carrying text
    // only.
    return setup.summary.model->invoke(
        request, [&](const MessageChunk& chunk) { observer.on_message_chunk(MessageChunk{chunk.text, {}}, "summarize"); },
        stop);
  } catch (const ModelCancelled&) {
    // Cancellation is rethrown as RunCancelled so the run stops; any other failure is logged and
    // yields nullopt.
    throw RunCancelled();
  } catch (const std::exception& e) {
    core::log_line(std::string("[summarize] fell back to passthrough: ") + e.what());
  }
  return std::nullopt;
}

Message summary_message(const std::string& summary, const std::vector<Message>& recent) {
  std::string text = kSummaryHeader + summary;
  // When the recent part ends in a tool result, the note tells the agent to continue from that
  // result.
  if (recent.back().type == MessageType::Tool) text += kMidTaskNote;
  Json block{{"type", "text"}, {"text", std::move(text)}, {"cache_control", {{"type", "ephemeral"}}}};
  return Message::system(Json::array({std::move(block)}));
}

// The trimmed history; the whole history when trimming fails or would leave no conversation at all
// (a single message larger than the budget).
std::vector<Message> trimmed_or_all(const std::vector<Message>& messages, long long max_tokens) {
  try {
    std::vector<Message> trimmed = trim_history(messages, max_tokens);
    // A lone system message counts as no conversation, so the full history is returned instead; an
    // empty input returns the empty trim.
    const bool conversation_left =
        !trimmed.empty() && !(trimmed.size() == 1 && trimmed.front().type == MessageType::System);
    if (conversation_left || messages.empty()) return trimmed;
    core::log_line("[summarize] trimming kept no message; the full history is used");
  } catch (const std::exception& e) {
    core::log_line(std::string("[summarize] trimming failed; the full history is used: ") + e.what());
  }
  return messages;
}

}  // namespace

StateUpdate run_summarize_node(const SummarizeSetup& setup, const AgentState& state, GraphObserver& observer,
                               std::stop_token stop) {
  StateUpdate update;
  if (setup.compaction) {
    update.summarized_messages = state.messages;
    return update;
  }
  const long long budget = trim_max_tokens();
  // Under budget no summary is made; the history is only trimmed.
  if (estimate_tokens(state.messages) <= budget) {
    update.summarized_messages = trimmed_or_all(state.messages, budget);
    return update;
  }
  const SummaryState folded = summary_state(state.context);
  const std::vector<Message> rest = unsummarized(state.messages, folded.ids);
  update.summarized_messages = with_prior(folded.prior, rest);
  // With too few unfolded messages, or ones that already fit the budget, the default list is kept
  // and no new summary is made.
  if (rest.size() < kMinMessagesToSummarize || estimate_tokens(rest) < budget) return update;
  const std::size_t split = split_point(rest);
  // split is 0 when the walk back past tool results reached the start, leaving nothing older to
  // fold.
  if (split == 0) return update;
  const std::vector<Message> older(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(split));
  const std::vector<Message> recent(rest.begin() + static_cast<std::ptrdiff_t>(split), rest.end());

  const std::optional<Message> reply = ask_summary(setup, summary_prompt(folded.prior, older), observer, stop);
  const std::string summary = reply ? std::string(core::trim(reply->text(" "))) : std::string();
  // An empty or failed reply keeps the default list and leaves context and budget unchanged.
  if (summary.empty()) return update;

  std::vector<Message> seen{summary_message(summary, recent)};
  seen.insert(seen.end(), recent.begin(), recent.end());
  update.summarized_messages = std::move(seen);
  Json context = state.context.is_object() ? state.context : Json::object();
  context["running_summary"] = summary;
  Json ids = folded.ids;
  // Ids accumulate across turns, so every folded message stays excluded by unsummarized.
  for (const Message& message : older) ids.push_back(message.id);
  context["summarized_ids"] = std::move(ids);
  update.context = std::move(context);
  // The summary call's usage is charged through fold_budget when one is set. reply is present here
  // because summary was non-empty.
  update.budget = setup.deps.fold_budget ? setup.deps.fold_budget(state.budget, reply->usage, setup.summary.price_name)
                                         : state.budget;
  return update;
}

}  // namespace corvantis::agent
