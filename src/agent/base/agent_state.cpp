/*
 * Merges partial state updates into an agent's conversation state, and converts both to and from
 * JSON. A StateUpdate carries only the fields a step changed. apply_update folds it into
 * AgentState and matches messages by id. to_json and state_from_json give the full state a JSON
 * form that tolerates missing or mistyped fields.
 */
#include "corvantis/agent/agent_state.h"

#include <algorithm>

namespace corvantis::agent {

using core::Json;

// An update counts as empty only when it has no messages and none of its optional fields is set. A
// text field whose outer optional holds null still counts as set.
bool StateUpdate::empty() const {
  return messages.empty() && !summarized_messages && !context && !project_id && !project_root && !language &&
         !budget;
}

namespace {
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
std::optional<std::string> text_or_null(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}
}  // namespace

Json StateUpdate::to_json() const {
  Json out = Json::object();
  if (!messages.empty()) out["messages"] = agent::to_json(messages);
  if (summarized_messages) out["summarized_messages"] = agent::to_json(*summarized_messages);
  if (context) out["context"] = *context;
  // The outer optional marks whether the field changes. An empty inner value is written as null,
  // which clears the field.
  if (project_id) out["project_id"] = optional_text(*project_id);
  if (project_root) out["project_root"] = optional_text(*project_root);
  if (language) out["language"] = optional_text(*language);
  if (budget) out["budget"] = *budget;
  return out;
}

// This also mutates the update: messages without ids get fresh ids inside the update itself.
// Callers therefore see the same ids that were stored, as CompiledGraph's save relies on when it
// passes the update's messages to the checkpointer.
void apply_update(AgentState& state, StateUpdate& update) {
  for (Message& message : update.messages) {
    // A message without an id is new: it gets a fresh one and is appended without a search.
    if (message.id.empty()) {
      message.id = new_message_id();
      state.messages.push_back(message);
      continue;
    }
    // Replacements are almost always of recent messages, so search from the end.
    auto found = std::find_if(state.messages.rbegin(), state.messages.rend(),
                              [&](const Message& existing) { return existing.id == message.id; });
    if (found != state.messages.rend()) {
      *found = message;
    } else {
      // An id not found in the state is appended. Replaying an update whose ids are known replaces
      // messages instead of duplicating them.
      state.messages.push_back(message);
    }
  }
  // Summarized messages replace the whole stored list instead of merging by id.
  if (update.summarized_messages) {
    for (Message& message : *update.summarized_messages) {
      if (message.id.empty()) message.id = new_message_id();
    }
    state.summarized_messages = *update.summarized_messages;
  }
  if (update.context) state.context = *update.context;
  if (update.project_id) state.project_id = *update.project_id;
  if (update.project_root) state.project_root = *update.project_root;
  if (update.language) state.language = *update.language;
  if (update.budget) state.budget = *update.budget;
}

Json to_json(const AgentState& state) {
  return Json{{"messages", to_json(state.messages)},
              {"summarized_messages", to_json(state.summarized_messages)},
              {"context", state.context},
              {"project_id", optional_text(state.project_id)},
              {"project_root", optional_text(state.project_root)},
              {"language", optional_text(state.language)},
              {"budget", state.budget}};
}

// Any value that is not an object yields a default state. Context and budget are kept only when
// they are objects. A non-string project_id, project_root or language becomes null. A malformed
// entry in a message list makes messages_from_json throw.
AgentState state_from_json(const Json& value) {
  AgentState state;
  if (!value.is_object()) return state;
  if (auto it = value.find("messages"); it != value.end()) state.messages = messages_from_json(*it);
  if (auto it = value.find("summarized_messages"); it != value.end()) {
    state.summarized_messages = messages_from_json(*it);
  }
  if (auto it = value.find("context"); it != value.end() && it->is_object()) state.context = *it;
  if (auto it = value.find("project_id"); it != value.end()) state.project_id = text_or_null(*it);
  if (auto it = value.find("project_root"); it != value.end()) state.project_root = text_or_null(*it);
  if (auto it = value.find("language"); it != value.end()) state.language = text_or_null(*it);
  if (auto it = value.find("budget"); it != value.end() && it->is_object()) state.budget = *it;
  return state;
}

}  // namespace corvantis::agent
