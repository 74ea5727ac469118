/*
 * Tests the two pure functions behind the thread routes. fold_status folds a window of event-log
 * records into a status summary, and render_history turns a stored snapshot into the history JSON.
 * Records are built with record(), which wraps an event name and its data with a timestamp that
 * defaults to 1.0.
 */
#include "corvantis/agent/thread_routes.h"

#include <gtest/gtest.h>

namespace corvantis::agent {
namespace {

using core::Json;

Json record(const char* event, Json data, double ts = 1.0) {
  return Json{{"ts", ts}, {"event", event}, {"data", std::move(data)}};
}

TEST(ThreadStatus, FoldsTheNewestBudgetGateAndBlockedResults) {
  // The second budget record uses the tokens_in and tokens_out names and has non-numeric cost and
  // turns. Being newest, its token counts win, while cost and turns keep the first record's
  // values.
  std::vector<Json> records = {
      record("budget", Json{{"input_tokens", 100}, {"output_tokens", 7}, {"cost_usd", 0.25}, {"turns", 1}}),
      record("budget", Json{{"tokens_in", 10}, {"tokens_out", 5}, {"cost_usd", "n/a"}, {"turns", nullptr}}),
      record("interrupt", Json{{"kind", "question"}, {"summary", ""}, {"question", "Which DB?"}}),
      record("tool_result", Json{{"tool", "write_file"}, {"tool_id", "c1"}, {"preview", "{\"blocked\": true, \"reason\": \"x\"}"}}, 2.5),
      record("tool_result", Json{{"tool", "write_file"}, {"tool_id", "c2"}, {"preview", "{\"blocked\":true}"}}),
      record("done", Json{{"thread_id", "t"}}, 3.0),
  };
  // The arguments are the thread id, a project id (null here) and the model info; every record is
  // also kept in recent.
  Json status = fold_status("t", nullptr, Json{{"provider", "anthropic"}}, records);
  // total is in + out, 10 + 5 = 15, and the cache counters default to 0.
  EXPECT_EQ(status["tokens"], (Json{{"in", 10}, {"out", 5}, {"total", 15}, {"cache_read", 0}, {"cache_creation", 0}}));
  EXPECT_EQ(status["cost_usd"], 0.25);  // a non-numeric figure keeps the previous value
  EXPECT_EQ(status["turns"], 1);
  // The gate summary falls back to the question text when summary is empty.
  EXPECT_EQ(status["gate"], (Json{{"kind", "question"}, {"summary", "Which DB?"}}));
  ASSERT_EQ(status["blocked"].size(), 1u);  // only the exact text with a space after the colon
  EXPECT_EQ(status["blocked"][0]["tool_id"], "c1");
  // at is the timestamp of the blocked record, 2.5.
  EXPECT_EQ(status["blocked"][0]["at"], 2.5);
  EXPECT_EQ(status["last_event"], "done");
  EXPECT_EQ(status["last_event_at"], 3.0);
  EXPECT_EQ(status["recent"].size(), records.size());
}

TEST(ThreadStatus, EmptyWindowAndShellApprovalGate) {
  Json empty = fold_status("t", "demo", nullptr, {});
  // With no records every field still exists, either null or zero.
  EXPECT_EQ(empty["last_event"], nullptr);
  EXPECT_EQ(empty["gate"], nullptr);
  EXPECT_EQ(empty["tokens"]["total"], 0);
  EXPECT_EQ(empty["project_id"], "demo");

  Json shell = fold_status("t", nullptr, nullptr, {record("interrupt", Json{{"tool_call_id", "c"}, {"command", "ls"}})});
  // An interrupt without kind, summary or question gives a gate whose two fields are null.
  EXPECT_EQ(shell["gate"], (Json{{"kind", nullptr}, {"summary", nullptr}}));
}

TEST(ThreadHistory, RendersMessagesBudgetAndPendingPauses) {
  Snapshot snapshot;
  // The AI content mixes text and image blocks; only the text blocks are joined, Hel + lo = Hello.
  Message ai = Message::ai(Json::array({Json{{"type", "text"}, {"text", "Hel"}}, Json{{"type", "image"}},
                                        Json{{"type", "text"}, {"text", "lo"}}}),
                           {ToolCall{"c1", "ask_user", Json{{"question", "Which DB?"}}}});
  ai.id = "m2";
  Message human = Message::human("hi");
  human.id = "m1";
  snapshot.state.messages = {human, ai};
  snapshot.state.budget = Json{{"turns", 1}};
  // Only __interrupt__ writes with a non-null value appear in interrupts; the null one and the
  // __result__ write are dropped.
  snapshot.pending_writes = {PendingWrite{"c1", "__interrupt__", Json{{"kind", "question"}, {"question", "Which DB?"}}},
                             PendingWrite{"c0", "__interrupt__", nullptr},
                             PendingWrite{"c2", "__result__", Json{{"ok", true}}}};
  Json history = render_history("t", snapshot);
  // A message without tool calls carries tool_calls as null.
  EXPECT_EQ(history["messages"][0], (Json{{"role", "human"}, {"content", "hi"}, {"id", "m1"}, {"tool_calls", nullptr}}));
  EXPECT_EQ(history["messages"][1]["content"], "Hello");
  EXPECT_EQ(history["messages"][1]["tool_calls"][0]["name"], "ask_user");
  EXPECT_EQ(history["budget"], (Json{{"turns", 1}}));
  EXPECT_EQ(history["interrupts"], Json::array({Json{{"kind", "question"}, {"question", "Which DB?"}}}));

  // A thread with no snapshot renders empty messages, budget and interrupts.
  Json never = render_history("new", std::nullopt);
  EXPECT_EQ(never, (Json{{"thread_id", "new"}, {"messages", Json::array()}, {"budget", Json::object()},
                         {"interrupts", Json::array()}}));
}

}  // namespace
}  // namespace corvantis::agent
