/*
 * Prepares and runs one model call for the agent node. It assembles system blocks, history, tools
 * and a language hint into a ChatRequest, refuses to run once the thread's recorded cost reaches
 * its cap, streams chunks to the observer, and returns a state update with the AI reply and the
 * folded budget.
 */
#include "corvantis/agent/agent_node.h"

#include "corvantis/agent/context_window.h"
#include "corvantis/agent/prompts.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;

namespace {

Json text_block(std::string text, bool cached) {
  Json block{{"type", "text"}, {"text", std::move(text)}};
  // Marks the block with ephemeral cache_control so the prompt prefix up to it can be reused
  // across calls.
  if (cached) block["cache_control"] = Json{{"type", "ephemeral"}};
  return block;
}

// The four system blocks; the two stable ones carry cache markers, the two that vary with the user's
// language and operating system follow them unmarked.
std::vector<Json> system_blocks(const PromptSource& prompts, const AgentState& state) {
  return {text_block(prompts.static_prompt(), true),
          text_block(prompts.project_context(state.project_id, state.project_root), true),
          text_block(prompts.shell_examples(), false), text_block(prompts.language_directive(state.language), false)};
}

// The per-call language hint, unless the newest human message already carries one.
std::optional<Message> language_hint(const AgentState& state, const std::vector<Message>& history) {
  if (!state.language) return std::nullopt;
  // Only the newest human message is checked; a hint in an older one does not suppress a new hint.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->type != MessageType::Human) continue;
    if (it->content.is_string() && it->content.get<std::string>().starts_with("[Reply in")) return std::nullopt;
    break;
  }
  return Message::human(inline_language_hint(*state.language));
}

}  // namespace

// Prefers the summarized history; an empty state still sends one placeholder human message so the
// request is never empty.
std::vector<Message> model_history(const AgentState& state) {
  if (!state.summarized_messages.empty()) return state.summarized_messages;
  if (!state.messages.empty()) return state.messages;
  return {Message::human("(continue)")};
}

std::optional<std::string> cost_cap_message(const Json& budget, std::optional<double> cap) {
  if (!cap) return std::nullopt;
  double cost = 0.0;
  // A non-object budget or a missing or non-numeric cost counts as zero. Example: cost 2.5 with
  // cap 2.0 halts, while 1.99 does not.
  if (auto it = budget.find("cost_usd"); budget.is_object() && it != budget.end() && it->is_number()) {
    cost = it->get<double>();
  }
  if (cost < *cap) return std::nullopt;
  return "agent halted: thread cost $" + core::fixed(cost, 4) + " exceeded CORVANTIS_MAX_COST_PER_THREAD=$" +
         core::fixed(*cap, 4);
}

StateUpdate run_agent_node(const AgentNodeSetup& setup, const AgentState& state, GraphObserver& observer,
                           std::stop_token stop) {
  ChatRequest request;
  request.system_blocks = system_blocks(setup.deps.prompts, state);
  request.messages = sanitize_history(model_history(state));
  const std::optional<double> cap = setup.deps.max_cost ? setup.deps.max_cost() : std::nullopt;
  // Checked before the model is invoked, so a halted thread makes no further call.
  if (auto halted = cost_cap_message(state.budget, cap)) throw std::runtime_error(*halted);
  if (should_force_remember(request.messages, setup.tools)) request.forced_tool = "remember";
  if (auto hint = language_hint(state, request.messages)) request.messages.push_back(std::move(*hint));
  request.tools = setup.tools;
  request.cache_last_tool = setup.cache_last_tool;

  Message response;
  try {
    response = setup.model.model->invoke(
        request, [&](const MessageChunk& chunk) { observer.on_message_chunk(chunk, "agent"); }, stop);
  } catch (const ModelCancelled&) {
    throw RunCancelled();
  }
  // Forced to Ai whatever type the model returned.
  response.type = MessageType::Ai;

  StateUpdate update;
  update.budget = setup.deps.fold_budget ? setup.deps.fold_budget(state.budget, response.usage, setup.model.model_name)
                                         : state.budget;
  update.messages.push_back(std::move(response));
  return update;
}

}  // namespace corvantis::agent
