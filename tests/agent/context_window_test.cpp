/*
 * Tests the passes that shape what the model is sent. sanitize_history gives tool calls without
 * results a synthetic result, cuts long string tool results to their tail, and strips compaction
 * blocks and index keys. trim_history and estimate_tokens keep a newest window under a token
 * budget, and run_summarize_node folds older messages into a running summary with a separate model
 * once the estimate passes CORVANTIS_TRIM_MAX_TOKENS. The graph tests then check that the model
 * sees the summary and recent messages while the stored thread keeps every message as it came.
 */
#include "corvantis/agent/context_window.h"

#include <gtest/gtest.h>

#include "agent/graph_fakes.h"
#include "core/scoped_env.h"

namespace corvantis::agent {
namespace {

using core::Json;
using testing::ScriptedModel;
using testing::tool_call;

// The content expected in each synthetic result given to a call with no result.
constexpr const char* kIncomplete =
    "[Corvantis: tool call did not complete (prior turn aborted before the tool returned). Continue from this point.]";
// The summariser's instruction, expected verbatim at the start of every summary prompt.
constexpr const char* kInstruction =
    "You are summarizing a developer-agent conversation so the agent can keep working without losing context. "
    "Capture: decisions made, artifacts created or modified, tool results worth remembering, and user preferences. "
    "CRITICAL: if any task or subtask is still in progress or not yet completed, end the summary with a 'STILL "
    "TODO:' section that lists exactly what remains \u2014 this ensures the agent resumes unfinished work instead of "
    "stopping. Keep it tight \u2014 prose paragraphs, no bullet soup. Target ~400 words.";
// Expected after the summary text when the last message is a tool result.
constexpr const char* kNote =
    "\n\n[Note: summarization occurred mid-task. The tool result above is the latest step \u2014 continue the task from "
    "here.]";

Message with_id(Message message, std::string id) {
  message.id = std::move(id);
  return message;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// ---- the three passes -------------------------------------------------------------------------------

struct PassCase {
  std::string name;
  std::vector<Message> history;
  std::vector<Message> sent;
};

class SanitizeTest : public ::testing::TestWithParam<PassCase> {};

TEST_P(SanitizeTest, SendsTheRepairedHistory) {
  EXPECT_EQ(to_json(sanitize_history(GetParam().history)), to_json(GetParam().sent));
}

std::vector<PassCase> pass_cases() {
  const Message calls = Message::ai("", {tool_call("a", "alpha"), tool_call("b", "beta")});
  const Message unnamed = Message::ai("x", {tool_call("c", "")});
  // 10000 characters whose last 4016 are 'y', so only the y's survive the cut.
  const std::string long_tail = repeat('x', 10000 - 4016) + repeat('y', 4016);
  std::string accents;
  for (int i = 0; i < 5000; ++i) accents += "\xC3\xA9";  // 5000 two-byte characters
  std::string accent_tail;
  for (int i = 0; i < 4016; ++i) accent_tail += "\xC3\xA9";
  // Stored content carries a compaction block and index keys; the sent content drops both, while a
  // human message's literal "index" text is left alone.
  const Json stored_blocks = Json::array({{{"type", "compaction"}, {"content", "..."}},
                                          {{"type", "text"}, {"text", "hi"}, {"index", 0}},
                                          {{"type", "tool_use"}, {"id", "u"}, {"index", 1}}});
  const Json sent_blocks = Json::array({{{"type", "text"}, {"text", "hi"}}, {{"type", "tool_use"}, {"id", "u"}}});
  const Json block_result = Json::array({{{"type", "text"}, {"text", repeat('z', 5000)}}});
  return {
      {"OrphanCallGetsASyntheticResultRightAfterTheCall",
       {Message::human("go"), calls, Message::tool("a", "alpha", "A")},
       {Message::human("go"), calls, Message::tool("b", "beta", kIncomplete), Message::tool("a", "alpha", "A")}},
      {"CallWithoutAnyResultAndWithoutNameIsHealedAsUnknown",
       {unnamed, Message::human("next")},
       {unnamed, Message::tool("c", "unknown", kIncomplete), Message::human("next")}},
      {"LongToolResultKeepsItsTail",
       {Message::tool("a", "alpha", long_tail)},
       {Message::tool("a", "alpha", "[Corvantis: tool output truncated; showing last 4016 of 10000 chars]\n" +
                                        repeat('y', 4016))}},
      {"ResultOfExactlyTheCapIsUnchanged", {Message::tool("a", "alpha", repeat('q', 4096))},
       {Message::tool("a", "alpha", repeat('q', 4096))}},
      {"CapCountsCharactersNotBytes",
       {Message::tool("a", "alpha", accents)},
       {Message::tool("a", "alpha", "[Corvantis: tool output truncated; showing last 4016 of 5000 chars]\n" + accent_tail)}},
      {"BlockResultsAndOtherMessagesAreNotCapped",
       {Message::human(repeat('h', 5000)), Message::tool("a", "alpha", block_result)},
       {Message::human(repeat('h', 5000)), Message::tool("a", "alpha", block_result)}},
      {"CompactionBlocksAndIndexKeysAreStripped",
       {Message::ai(stored_blocks), Message::human("plain {\"index\": 1}")},
       {Message::ai(sent_blocks), Message::human("plain {\"index\": 1}")}},
  };
}

// The case's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(Passes, SanitizeTest, ::testing::ValuesIn(pass_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- trimming and the estimate ------------------------------------------------------------------------

TEST(TrimHistoryTest, KeepsTheSystemMessageAndANewestWindowFromHumanToHumanOrTool) {
  // Estimates: h1 and a1 100 tokens each, h2 10, the others little. Under 100 the window from the
  // newest end keeps t1, a2 and h2; adding a1 would pass the budget. The trailing a3 goes because
  // a window may not end after an assistant message.
  const std::vector<Message> messages = {
      with_id(Message::system("rules"), "s"),        with_id(Message::human(repeat('a', 400)), "h1"),
      with_id(Message::ai(repeat('b', 400)), "a1"),  with_id(Message::human(repeat('c', 40)), "h2"),
      with_id(Message::ai("", {tool_call("t", "echo")}), "a2"), with_id(Message::tool("t", "echo", "out"), "t1"),
      with_id(Message::ai("trailing"), "a3")};
  std::vector<std::string> ids;
  for (const Message& m : trim_history(messages, 100)) ids.push_back(m.id);
  // a1 no longer fits; the window may not start at an assistant message nor end after one.
  EXPECT_EQ(ids, (std::vector<std::string>{"s", "h2", "a2", "t1"}));
  EXPECT_EQ(trim_history(messages, 1000).size(), 6u) << "only the trailing assistant message is dropped";
}

TEST(TrimHistoryTest, EstimateIsAQuarterOfTheCharactersAndAtLeastOnePerMessage) {
  // 11 characters give 2 tokens, rounded down, and each empty message still counts 1.
  EXPECT_EQ(estimate_tokens({Message::human(repeat('a', 11)), Message::human(""), Message::ai("")}), 2 + 1 + 1);
  const Json blocks = Json::array({{{"type", "text"}, {"text", "hi"}}});  // {"text":"hi","type":"text"}: 27 chars
  // Block content is counted as its serialized JSON: 27 characters give 6.
  EXPECT_EQ(estimate_tokens({Message::ai(blocks)}), 6);
}

// ---- the summarize node ---------------------------------------------------------------------------------

class SummarizeTest : public ::testing::Test {
 protected:
  SummarizeTest() {
    // Records which model each budget fold is priced under, then folds as usual.
    deps_.fold_budget = [this](const Json& budget, const Json& usage, const std::string& model) {
      priced_under_.push_back(model);
      return testing::plain_fold(budget, usage, model);
    };
    // A budget of 100 tokens, so four messages of 25 tokens sit exactly at it.
    env_.set("CORVANTIS_TRIM_MAX_TOKENS", "100");
  }

  StateUpdate summarize(bool compaction = false) {
    SummarizeSetup setup{deps_, summary_, compaction};
    return run_summarize_node(setup, state_, observer_, {});
  }

  // `count` messages m0.. alternating human/ai, each 100 characters (25 tokens).
  void conversation(int count) {
    for (int i = 0; i < count; ++i) {
      // Pads with dots so each text is exactly 100 characters, for example "msg3 " plus 95 dots.
      const std::string text = "msg" + std::to_string(i) + " " + repeat('.', 100 - 4 - std::to_string(i).size());
      state_.messages.push_back(with_id(i % 2 ? Message::ai(text) : Message::human(text), "m" + std::to_string(i)));
    }
  }

  std::vector<std::string> seen_ids(const StateUpdate& update) {
    std::vector<std::string> ids;
    // The summary head is a system message, listed as "system" rather than by id.
    for (const Message& m : *update.summarized_messages) ids.push_back(m.type == MessageType::System ? "system" : m.id);
    return ids;
  }

  std::string prompt() {
    const auto requests = model_->requests();
    // The summary prompt is the content of the first message of the latest request.
    return requests.empty() ? "" : requests.back().messages.at(0).content.get<std::string>();
  }

  corvantis::testing::ScopedEnv env_;
  GraphDeps deps_;
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  SummaryModel summary_{model_, "cheap:model"};
  AgentState state_;
  testing::RecordingObserver observer_;
  std::vector<std::string> priced_under_;
};

// With compaction on, every message passes through untouched and no summary is asked for.
TEST_F(SummarizeTest, CompactionPassesEveryMessageThrough) {
  conversation(20);
  const StateUpdate update = summarize(true);
  EXPECT_EQ(update.summarized_messages->size(), 20u);
  EXPECT_TRUE(model_->requests().empty());
}

TEST_F(SummarizeTest, SummarisesOnlyAboveTheBudget) {
  conversation(4);  // 4 x 25 = 100 tokens: at the budget
  StateUpdate update = summarize();
  EXPECT_TRUE(model_->requests().empty());
  EXPECT_FALSE(update.context);
  EXPECT_FALSE(update.budget);
  // At the budget nothing is summarised; the trailing assistant message m3 is only trimmed away.
  EXPECT_EQ(seen_ids(update), (std::vector<std::string>{"m0", "m1", "m2"})) << "trimmed, not summarised";

  env_.set("CORVANTIS_TRIM_MAX_TOKENS", "99");
  state_.messages.clear();
  conversation(10);
  model_->say("  the gist  ");
  // Ten messages are 250 tokens, over 99: m0 and m1 are folded and m2..m9 kept behind the summary
  // head.
  update = summarize();
  ASSERT_EQ(model_->requests().size(), 1u);
  EXPECT_EQ(seen_ids(update), (std::vector<std::string>{"system", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}));
  const Message& head = update.summarized_messages->front();
  // The summary text is trimmed, prefixed and sent as a text block marked for caching.
  EXPECT_EQ(head.content, Json::array({{{"type", "text"}, {"text", "[Conversation summary so far]\nthe gist"},
                                        {"cache_control", {{"type", "ephemeral"}}}}}));
  EXPECT_EQ(update.context->at("running_summary"), "the gist");
  EXPECT_EQ(update.context->at("summarized_ids"), Json::array({"m0", "m1"}));
  EXPECT_EQ(update.budget->at("turns"), 1);
  EXPECT_EQ(priced_under_, (std::vector<std::string>{"cheap:model"}));
  EXPECT_EQ(prompt(), std::string(kInstruction) + "\n\nNew conversation segment to fold in:\nhuman: " +
                          state_.messages[0].text() + "\nai: " + state_.messages[1].text());
  // The observer gets the chunk as streamed, spaces and all.
  EXPECT_EQ(observer_.lines, (std::vector<std::string>{"chunk summarize   the gist  "}));
}

TEST_F(SummarizeTest, LaterSummaryExtendsThePriorOneAndGrowsTheIds) {
  conversation(14);
  // The earlier summary is trimmed before use, and context keys the node does not own are kept.
  state_.context = {{"running_summary", "  earlier work  "}, {"summarized_ids", {"m0", "m1"}}, {"other", 1}};
  model_->say("extended");
  const StateUpdate update = summarize();
  // 12 unsummarised: keep 8, fold m2..m5.
  EXPECT_EQ(update.context->at("summarized_ids"), Json::array({"m0", "m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(update.context->at("other"), 1);
  EXPECT_EQ(seen_ids(update).front(), "system");
  EXPECT_EQ(seen_ids(update).size(), 9u);
  const std::string expected_head = std::string(kInstruction) + "\n\nExisting summary to extend:\nearlier work" +
                                    "\n\nNew conversation segment to fold in:\nhuman: msg2";
  EXPECT_EQ(prompt().substr(0, expected_head.size()), expected_head);
}

TEST_F(SummarizeTest, SplitMovesBackOverToolResultsAndTheNoteMarksAMidTaskSummary) {
  // m0 human, m1 assistant calling five tools, m2..m6 their results, then 7 more ending in a result.
  state_.messages.push_back(with_id(Message::human(repeat('h', 2000)), "m0"));
  std::vector<ToolCall> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(tool_call("c" + std::to_string(i), "echo"));
  state_.messages.push_back(with_id(Message::ai("working", calls), "m1"));
  for (int i = 0; i < 5; ++i) {
    state_.messages.push_back(with_id(Message::tool("c" + std::to_string(i), "echo", "r"), "m" + std::to_string(i + 2)));
  }
  for (int i = 7; i < 13; ++i) state_.messages.push_back(with_id(Message::ai("step"), "m" + std::to_string(i)));
  state_.messages.push_back(with_id(Message::tool("c9", "echo", "last"), "m13"));
  model_->say("sum");

  const StateUpdate update = summarize();
  // Keeping eight would start the window at m6, a tool result; the split moves back over the
  // results m6..m2 to m1, the call they answer, so only m0 is folded.
  EXPECT_EQ(update.context->at("summarized_ids"), Json::array({"m0"}));
  EXPECT_EQ(seen_ids(update)[1], "m1");
  // In the prompt, m0 is cut to its first 1500 characters.
  EXPECT_EQ(prompt().substr(prompt().find("fold in:\n")), "fold in:\nhuman: " + repeat('h', 1500));
  const Json text = update.summarized_messages->front().content[0]["text"];
  EXPECT_EQ(text, std::string("[Conversation summary so far]\nsum") + kNote);
}

// Text blocks render as their text, other blocks as compact JSON, and tool calls as "[tool_calls:
// ...]" after any text.
TEST_F(SummarizeTest, RendersToolCallsAndBlocks) {
  state_.messages = {with_id(Message::human(repeat('x', 400)), "m0"),
                     with_id(Message::ai(Json::array({{{"type", "text"}, {"text", "let me"}}, {{"type", "image"}}}),
                                         {tool_call("c", "read"), tool_call("d", "grep")}),
                             "m1"),
                     with_id(Message::ai("", {tool_call("e", "ls")}), "m2")};
  for (int i = 3; i < 12; ++i) state_.messages.push_back(with_id(Message::human("h"), "m" + std::to_string(i)));
  model_->say("ok");
  summarize();
  EXPECT_NE(prompt().find("\nai: let me {\"type\":\"image\"} [tool_calls: read, grep]\nai: [tool_calls: ls]"),
            std::string::npos)
      << prompt();
}

struct FallbackCase {
  std::string name;
  bool fails;
};

class SummaryFallbackTest : public SummarizeTest, public ::testing::WithParamInterface<FallbackCase> {};

// A failed call or a whitespace-only summary falls back: the old summary heads the window as a
// plain string, every unsummarised message is kept, and context and budget stay unchanged. Only
// the failure prints a line.
TEST_P(SummaryFallbackTest, ModelSeesThePriorSummaryAndEveryUnsummarisedMessage) {
  conversation(12);
  state_.context = {{"running_summary", "old"}, {"summarized_ids", {"m0", "m1"}}};
  if (GetParam().fails) {
    model_->fail("provider down");
  } else {
    model_->say("   ");
  }
  ::testing::internal::CaptureStdout();
  const StateUpdate update = summarize();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(seen_ids(update), (std::vector<std::string>{"system", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9",
                                                        "m10", "m11"}));
  EXPECT_EQ(update.summarized_messages->front().content, "[Conversation summary so far]\nold");
  EXPECT_FALSE(update.context);
  EXPECT_FALSE(update.budget);
  EXPECT_EQ(out, GetParam().fails ? "[summarize] fell back to passthrough: provider down\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Fallbacks, SummaryFallbackTest,
                         ::testing::Values(FallbackCase{"FailedCall", true}, FallbackCase{"EmptySummary", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SummarizeTest, FewUnsummarisedMessagesAreNotSummarised) {
  conversation(9);
  state_.context = {{"running_summary", "old"}, {"summarized_ids", {"m0", "m1", "m2", "m3"}}};
  // The old head stays and m4..m8 pass through with no new summary.
  const StateUpdate update = summarize();  // 5 left, 125 tokens: over the budget but too few
  EXPECT_TRUE(model_->requests().empty());
  EXPECT_EQ(seen_ids(update), (std::vector<std::string>{"system", "m4", "m5", "m6", "m7", "m8"}));
}

// ---- in the graph ---------------------------------------------------------------------------------------

class BudgetRecorder : public testing::RecordingObserver {
 public:
  void on_update(const std::string& node, const StateUpdate& update) override {
    // Records, for each update that carries a budget, the node and its turn count.
    if (update.budget) budgets.push_back(node + " " + update.budget->at("turns").dump());
  }
  std::vector<std::string> budgets;
};

TEST(ContextWindowGraphTest, LongThreadIsSummarisedAndTheModelSeesTheSummaryThenTheRecentMessages) {
  corvantis::testing::ScopedEnv env;
  // A budget of 200 tokens for the whole graph run.
  env.set("CORVANTIS_TRIM_MAX_TOKENS", "200");
  auto model = std::make_shared<ScriptedModel>();
  auto summarizer = std::make_shared<ScriptedModel>();
  auto store = std::make_shared<InMemoryCheckpointer>();
  GraphDeps deps = testing::test_deps(model, {}, store);
  deps.pick_summary_model = [summarizer](const OptionalText&) { return SummaryChoice{summarizer, "cheap"}; };
  CompiledGraph graph(deps, "demo", "/tmp/demo");

  BudgetRecorder observer;
  for (int i = 0; i < 3; ++i) {
    model->say("answer " + std::to_string(i) + " " + repeat('a', 200));
    RunRequest request;
    request.thread_id = "t1";
    request.input.messages = {Message::human("question " + std::to_string(i) + " " + repeat('q', 200))};
    graph.run(request, observer);
  }
  EXPECT_TRUE(summarizer->requests().empty()) << "six messages fit no summary yet";
  summarizer->say("what happened so far");
  model->say("final");
  RunRequest request;
  request.thread_id = "t1";
  request.input.messages = {Message::human("last question")};
  graph.run(request, observer);

  ASSERT_EQ(summarizer->requests().size(), 1u);
  const ChatRequest seen = model->requests().back();
  // One message, the oldest, is folded into the summary; the six newest follow it.
  ASSERT_EQ(seen.messages.size(), 7u) << "the summary, then the six newest messages";
  EXPECT_EQ(seen.messages[0].text(), "[Conversation summary so far]\nwhat happened so far");
  EXPECT_EQ(seen.messages.back().content, "last question");
  // The summary call counts as a turn in the budget, so summarize shows 4 before the agent's 5.
  EXPECT_EQ(observer.budgets.back(), "agent 5");
  EXPECT_EQ(observer.budgets[observer.budgets.size() - 2], "summarize 4");
  const AgentState state = graph.get_state("t1").values;
  EXPECT_EQ(state.messages.size(), 8u) << "the user's conversation is never shortened";
  EXPECT_EQ(state.context["running_summary"], "what happened so far");
  EXPECT_EQ(state.context["summarized_ids"], Json::array({state.messages[0].id}));
}

TEST(ContextWindowGraphTest, StoredMessagesKeepWhatTheProviderSentOnlyTheRequestIsRepaired) {
  auto model = std::make_shared<ScriptedModel>();
  auto store = std::make_shared<InMemoryCheckpointer>();
  CompiledGraph graph(testing::test_deps(model, {}, store), "demo", "/tmp/demo");
  RunRequest request;
  request.thread_id = "t1";
  // The middle assistant call has no result in the input.
  request.input.messages = {Message::human("go"), Message::ai("", {tool_call("lost", "shell")}), Message::human("again")};
  testing::RecordingObserver observer;
  graph.run(request, observer);

  const ChatRequest sent = model->requests().at(0);
  ASSERT_EQ(sent.messages.size(), 4u);
  // Only the request carries a synthetic result for the lost call, placed right after it.
  EXPECT_EQ(sent.messages[2].tool_call_id, "lost");
  EXPECT_EQ(graph.get_state("t1").values.messages.size(), 4u) << "three stored inputs and the answer";
}

}  // namespace
}  // namespace corvantis::agent
