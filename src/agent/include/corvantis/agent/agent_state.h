// The state of one agent thread, and the updates that graph nodes write to it.
//
// Each field is a channel. `messages` appends, except that a message whose id equals an existing
// one replaces it in place; every other channel is replaced whole by an update that carries it.
//
// Plain value types; not synchronised.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvantis/agent/message.h"
#include "corvantis/core/json.h"

namespace corvantis::agent {

struct AgentState {
  std::vector<Message> messages;             // the full conversation, as shown to the user
  std::vector<Message> summarized_messages;  // what the model sees on the next agent step
  core::Json context = core::Json::object();  // "running_summary", "summarized_ids"
  std::optional<std::string> project_id;
  std::optional<std::string> project_root;
  std::optional<std::string> language;
  core::Json budget = core::Json::object();  // see budget.h; {} for a brand-new thread
};

// What one node step (or a turn's input) writes. A field left empty is not written.
struct StateUpdate {
  std::vector<Message> messages;  // appended, or replacing the message with the same id
  std::optional<std::vector<Message>> summarized_messages;
  std::optional<core::Json> context;
  // The outer optional says whether the channel is written; the inner one is the value (null allowed).
  std::optional<std::optional<std::string>> project_id;
  std::optional<std::optional<std::string>> project_root;
  std::optional<std::optional<std::string>> language;
  std::optional<core::Json> budget;

  bool empty() const;
  // The update as streamed to observers: an object with one key per written channel.
  core::Json to_json() const;
};

// Applies `update` to `state`; messages without an id get one first (the update's copies too, so the
// caller sees the ids that were assigned).
void apply_update(AgentState& state, StateUpdate& update);

// Lossless JSON form of a whole state.
core::Json to_json(const AgentState& state);
AgentState state_from_json(const core::Json& value);

}  // namespace corvantis::agent
