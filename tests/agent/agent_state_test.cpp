/*
 * Checks how apply_update folds a StateUpdate into an AgentState, and how states and messages go
 * to and from JSON. Messages are merged by id, with ids assigned to new messages. The other
 * channels change only when the update sets them. A round trip through to_json and state_from_json
 * must give identical JSON, and message_from_json rejects input that is not a well-formed message.
 */
#include "corvantis/agent/agent_state.h"

#include <gtest/gtest.h>

namespace corvantis::agent {
namespace {

using core::Json;

TEST(AgentState, MessagesAppendOrReplaceByIdAndGetIdsAssigned) {
  AgentState state;
  StateUpdate first;
  first.messages = {Message::human("hi"), Message::ai("hello")};
  apply_update(state, first);
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_FALSE(first.messages[0].id.empty());
  // apply_update writes the assigned id back into the update's own messages, so the caller sees
  // the same id that the state holds.
  EXPECT_EQ(first.messages[0].id, state.messages[0].id);
  EXPECT_NE(state.messages[0].id, state.messages[1].id);

  StateUpdate second;
  Message replacement = Message::ai("hello again");
  // Reusing an existing id replaces that message in place, while the new human message with no
  // match is appended at the end.
  replacement.id = state.messages[1].id;
  second.messages = {replacement, Message::human("next")};
  apply_update(state, second);
  ASSERT_EQ(state.messages.size(), 3u);
  EXPECT_EQ(state.messages[1].content, "hello again");
  EXPECT_EQ(state.messages[2].content, "next");
}

TEST(AgentState, OtherChannelsAreReplacedOnlyWhenWritten) {
  AgentState state;
  state.language = "en";
  state.budget = Json{{"turns", 1}};
  StateUpdate update;
  update.project_root = std::optional<std::string>();  // written as null
  apply_update(state, update);
  EXPECT_EQ(state.language, "en");
  EXPECT_EQ(state.budget["turns"], 1);
  EXPECT_FALSE(state.project_root.has_value());
  // to_json of the update emits only the channels it set, which here is a single null.
  EXPECT_EQ(update.to_json(), (Json{{"project_root", nullptr}}));
}

TEST(AgentState, JsonRoundTripKeepsEveryField) {
  AgentState state;
  Message ai = Message::ai(Json::array({Json{{"type", "text"}, {"text", "Hel"}}, Json{{"type", "text"}, {"text", "lo"}}}),
                           {ToolCall{"call_1", "read_file", Json{{"path", "a.md"}}}});
  ai.usage = Json{{"input_tokens", 10}, {"output_tokens", 2}};
  StateUpdate update;
  update.messages = {Message::human("hi"), ai, Message::tool("call_1", "read_file", "{\"ok\": true}")};
  update.summarized_messages = std::vector<Message>{Message::system("summary")};
  update.context = Json{{"running_summary", "s"}, {"summarized_ids", Json::array({"x"})}};
  update.project_id = std::optional<std::string>("demo");
  update.project_root = std::optional<std::string>("/tmp/demo");
  update.language = std::optional<std::string>("pt");
  update.budget = Json{{"cost_usd", 0.5}};
  apply_update(state, update);

  AgentState back = state_from_json(to_json(state));
  EXPECT_EQ(to_json(back), to_json(state));
  // text() joins the two text blocks into one string.
  EXPECT_EQ(back.messages[1].text(), "Hello");
  EXPECT_EQ(back.messages[1].tool_calls[0].args["path"], "a.md");
  EXPECT_EQ(back.messages[2].tool_call_id, "call_1");
}

TEST(AgentState, MalformedMessagesAreRefused) {
  // A bare string and an unknown type are both refused with invalid_argument.
  EXPECT_THROW(message_from_json(Json("text")), std::invalid_argument);
  EXPECT_THROW(message_from_json(Json{{"type", "robot"}}), std::invalid_argument);
}

}  // namespace
}  // namespace corvantis::agent
