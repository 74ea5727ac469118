/*
 * Tests SqliteCheckpointer through CheckpointFixture. The tests use the id returned by step, its
 * updated `state`, and reopen to reload from disk. Covered are: full state round trip after
 * reopen, each message stored once and edited in place, repair of rows that disagree with a saved
 * state, pending writes tied to one checkpoint, checkpoint id order, and deleting a single thread.
 */
#include "corvantis/agent/store/sqlite_checkpointer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "corvantis/agent/store/checkpoint_id.h"
#include "store_fixture.h"

namespace corvantis::agent {
namespace {

using core::Json;
using testing::CheckpointFixture;

// Builds an AI message with a text part that has an index, a tool call with arguments and nested
// usage details, so the round trip covers nested JSON in every field.
Message ai_with_call(const std::string& call_id) {
  Message m = Message::ai(Json::array({Json{{"type", "text"}, {"text", "Reading"}, {"index", 0}}}),
                          {ToolCall{call_id, "read_file", Json{{"path", "docs/a.md"}, {"limit", 20}}}});
  m.usage = Json{{"input_tokens", 120}, {"output_tokens", 7}, {"input_token_details", {{"cache_read", 100}}}};
  return m;
}

class CheckpointerTest : public CheckpointFixture {};

// Two steps first save project fields, language and budget, then replace the summarized messages
// with a system summary plus two of the originals and set context.
TEST_F(CheckpointerTest, LatestRebuildsEveryFieldAfterReopen) {
  StateUpdate input;
  input.messages = {Message::human("hi"), ai_with_call("call_1"), Message::tool("call_1", "read_file", "{\"ok\": true}")};
  input.project_id = std::optional<std::string>("demo");
  input.project_root = std::optional<std::string>("/home/u/demo");
  input.language = std::optional<std::string>("pt");
  input.budget = Json{{"input_tokens", 120}, {"cost_usd", 0.0123}};
  step(input);
  Message summary = Message::system(Json::array(
      {Json{{"type", "text"}, {"text", "[Conversation summary so far]\nx"}, {"cache_control", {{"type", "ephemeral"}}}}}));
  StateUpdate summarize;
  summarize.summarized_messages = std::vector<Message>{summary, state.messages[1], state.messages[2]};
  summarize.context = Json{{"running_summary", "x"}, {"summarized_ids", Json::array({state.messages[0].id})}};
  step(summarize);

  reopen();
  std::optional<Snapshot> loaded = checkpointer->latest(thread);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(to_json(loaded->state), to_json(state));
  // Two steps give metadata step 2, and the second checkpoint has a parent.
  EXPECT_EQ(loaded->info.metadata, (Json{{"source", "loop"}, {"step", 2}}));
  EXPECT_TRUE(loaded->info.parent_id.has_value());

  // Explicitly clearing project_id and language and emptying summarized_messages must also survive
  // saving; the loaded state must equal the one the fixture built.
  StateUpdate clear;
  clear.project_id = std::optional<std::string>();
  clear.language = std::optional<std::string>();
  clear.summarized_messages = std::vector<Message>{};
  step(clear);
  EXPECT_EQ(to_json(checkpointer->latest(thread)->state), to_json(state));
}

// Each step summarizes the whole history before it: ten steps would copy 0 + 1 + … + 9 = 45
// messages if they were stored in full.
TEST_F(CheckpointerTest, MessagesAreStoredOnceAndReplacedInPlace) {
  for (int i = 0; i < 10; ++i) {
    StateUpdate update;
    update.messages = {Message::human("turn " + std::to_string(i))};
    update.summarized_messages = state.messages;  // the whole history, before this step's message
    step(update);
  }
  // summarized_messages of a thread's own messages is kept as ranges, not copies.
  EXPECT_LT(max_length("checkpoints", "channels"), 40);
  // Editing message 3 and adding an answer leaves 11 message rows: 10 humans plus the answer, with
  // the edit overwriting its row, and one checkpoint per step.
  StateUpdate replace;
  Message edited = state.messages[3];
  edited.content = "edited";
  replace.messages = {edited, Message::ai("answer")};
  step(replace);

  Snapshot loaded = *checkpointer->latest(thread);
  EXPECT_EQ(to_json(loaded.state), to_json(state));
  EXPECT_EQ(loaded.state.messages[3].content, "edited");
  EXPECT_EQ(count_rows("messages"), 11);
  EXPECT_EQ(count_rows("checkpoints"), 11);
  // The summarized copy of the message before its edit still reads as it was.
  EXPECT_EQ(loaded.state.summarized_messages[3].content, "turn 3");
}

// The state passed to save diverges from the stored one at position 1, yet only the new message is
// listed as changed. The loaded state must still equal it, so save must rewrite rows that differ
// from the state it was given.
TEST_F(CheckpointerTest, RowsAnotherWriterLeftAreRewrittenFromTheSavedState) {
  StateUpdate first;
  first.messages = {Message::human("a"), Message::ai("b")};
  step(first);
  // A state that did not grow from the stored one: position 1 holds a different message, and only the
  // newest message is reported as changed.
  AgentState other = state;
  other.messages[1] = Message::ai("from another turn");
  other.messages[1].id = "other-1";
  Message extra = Message::human("c");
  extra.id = "other-2";
  other.messages.push_back(extra);
  checkpointer->save(thread, other, {extra}, Json::object());
  EXPECT_EQ(to_json(checkpointer->latest(thread)->state), to_json(other));
}

// Writes attach to the checkpoint id they are given and come back in the order saved.
TEST_F(CheckpointerTest, PendingWritesBelongToTheirSnapshot) {
  StateUpdate update;
  update.messages = {Message::human("run ls"), ai_with_call("call_9")};
  std::string id = step(update);
  Json pause{{"kind", "approval"}, {"command", "ls"}};
  checkpointer->save_writes(thread, id, {{"call_9", "__interrupt__", pause}});
  checkpointer->save_writes(thread, id, {{"call_8", "messages", Json::array({"done"})}});

  Snapshot paused = *checkpointer->latest(thread);
  ASSERT_EQ(paused.pending_writes.size(), 2u);
  EXPECT_EQ(paused.pending_writes[0].task_id, "call_9");
  EXPECT_EQ(paused.pending_writes[0].channel, "__interrupt__");
  EXPECT_EQ(paused.pending_writes[0].value, pause);
  EXPECT_EQ(paused.pending_writes[1].channel, "messages");

  // The next step makes a new checkpoint with no writes, and an id that belongs to no checkpoint
  // is rejected with invalid_argument.
  StateUpdate resumed;
  resumed.messages = {Message::tool("call_9", "run_shell", "ok")};
  step(resumed);
  EXPECT_TRUE(checkpointer->latest(thread)->pending_writes.empty());
  EXPECT_THROW(checkpointer->save_writes(thread, "0000000000000000-00000000", {{"t", "c", 1}}), std::invalid_argument);
}

// Three ids before and three after reopening. list returns them newest first, each pointing to the
// one before, with the oldest having no parent.
TEST_F(CheckpointerTest, IdsSortInCreationOrderAcrossReopen) {
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) made.push_back(step(StateUpdate{}));
  reopen();
  for (int i = 0; i < 3; ++i) made.push_back(step(StateUpdate{}));
  std::vector<SnapshotInfo> listed = checkpointer->list(thread);
  ASSERT_EQ(listed.size(), 6u);
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].checkpoint_id, made[made.size() - 1 - i]);
  EXPECT_EQ(listed[0].parent_id, made[4]);
  EXPECT_FALSE(listed.back().parent_id.has_value());
  EXPECT_EQ(checkpointer->latest(thread)->info.checkpoint_id, made.back());
}

// 2000 ids made back to back must sort strictly upward even when the clock does not advance
// between them.
TEST(CheckpointId, StrictlyIncreasingInOneMicrosecondAndAfterAFloor) {
  std::string previous = new_checkpoint_id();
  for (int i = 0; i < 2000; ++i) {
    std::string next = new_checkpoint_id();
    ASSERT_LT(previous, next);
    previous = next;
  }
  // A thread whose newest id came from a clock now behind: the next id still sorts after it.
  std::string future = "7fff000000000000-00000000";
  EXPECT_GT(new_checkpoint_id(future), future);
}

TEST_F(CheckpointerTest, DeleteThreadRemovesOnlyThatThread) {
  StateUpdate update;
  update.messages = {Message::human("hi")};
  std::string id = step(update);
  checkpointer->save_writes(thread, id, {{"t", "__interrupt__", Json{{"kind", "question"}}}});
  AgentState other_state;
  other_state.messages = {Message::human("other")};
  other_state.messages[0].id = "o1";
  checkpointer->save("other", other_state, other_state.messages, Json::object());

  // Deleting removes the thread's checkpoints, writes and messages. The one message row left
  // belongs to "other".
  checkpointer->delete_thread(thread);
  EXPECT_FALSE(checkpointer->latest(thread));
  EXPECT_TRUE(checkpointer->list(thread).empty());
  EXPECT_EQ(count_rows("writes"), 0);
  EXPECT_EQ(count_rows("messages"), 1);
  EXPECT_EQ(checkpointer->latest("other")->state.messages[0].content, "other");

  // The thread starts afresh afterwards.
  state = AgentState{};
  step(update);
  EXPECT_EQ(checkpointer->latest(thread)->state.messages.size(), 1u);
}

}  // namespace
}  // namespace corvantis::agent
