/*
 * Drives the agent graph end to end against a scripted model, fake tools and an in-memory
 * checkpoint store. Each test checks which node steps are saved, what the observer streams, and
 * what the model is sent. The fixture builds a new CompiledGraph on each graph() call over the
 * same store_, so separate graphs share one thread's saved history; the pause test uses this to
 * stand for a restart. snapshot_nodes reads the store directly to recover the order of saved
 * steps. A last test checks GraphCache, which builds a graph through pick_model once per project
 * and root until cleared.
 */
#include "corvantis/agent/graph.h"

#include <gtest/gtest.h>

#include "agent/graph_fakes.h"
#include "core/scoped_env.h"
#include "corvantis/agent/agent_node.h"
#include "corvantis/agent/graph_cache.h"

namespace corvantis::agent {
namespace {

using core::Json;
using testing::AskTool;
using testing::EchoTool;
using testing::FailingTool;
using testing::ScriptedModel;
using testing::tool_call;

class GraphTest : public ::testing::Test {
 protected:
  // Reads model_ when called, so a test that replaces model_ affects only graphs built afterwards;
  // the max_cost lambda reads cap_ on each call instead of copying it.
  std::shared_ptr<CompiledGraph> graph(ToolSet tools = {}) {
    auto deps = testing::test_deps(model_, std::move(tools), store_);
    deps.max_cost = [this] { return cap_; };
    return std::make_shared<CompiledGraph>(deps, "demo", "/tmp/demo");
  }
  // Every request targets thread "t1", and the input language is set only when one is given.
  static RunRequest turn(const std::string& text, std::optional<std::string> language = std::nullopt) {
    RunRequest request;
    request.thread_id = "t1";
    request.input.messages = {Message::human(text)};
    if (language) request.input.language = language;
    return request;
  }
  static RunRequest resume(Json value) {
    RunRequest request;
    request.thread_id = "t1";
    request.resume_value = std::move(value);
    return request;
  }
  // Inserts each entry at the front, reversing the order list returns, so the expectations below
  // read from the first saved step to the last; an entry without a "node" key shows as an empty
  // string.
  std::vector<std::string> snapshot_nodes() {
    std::vector<std::string> nodes;
    for (const auto& info : store_->list("t1")) nodes.insert(nodes.begin(), info.metadata.value("node", ""));
    return nodes;
  }

  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  std::shared_ptr<InMemoryCheckpointer> store_ = std::make_shared<InMemoryCheckpointer>();
  std::optional<double> cap_;
  testing::RecordingObserver observer_;
};

// One text turn saves three steps: the input, summarize and agent. The streamed chunk falls
// between summarize's update and agent's, and the budget counts one turn.
TEST_F(GraphTest, TextTurnSavesEveryStepAndStreamsTheAnswer) {
  model_->say("hello");
  EXPECT_EQ(graph()->run(turn("hi"), observer_), RunOutcome::Finished);

  EXPECT_EQ(snapshot_nodes(), (std::vector<std::string>{"__input__", "summarize", "agent"}));
  EXPECT_EQ(observer_.lines, (std::vector<std::string>{"update summarize", "chunk agent hello", "update agent"}));
  ThreadState state = graph()->get_state("t1");
  ASSERT_EQ(state.values.messages.size(), 2u);
  EXPECT_EQ(state.values.messages[0].content, "hi");
  EXPECT_EQ(state.values.messages[1].content, "hello");
  EXPECT_EQ(state.values.budget["turns"], 1);
  EXPECT_EQ(state.values.project_id, std::nullopt) << "the run itself writes no project";
  EXPECT_EQ(state.next, "");
  EXPECT_TRUE(state.pauses.empty());
}

// The model is scripted to ask for one echo call and then answer, so the graph goes agent, tools,
// then back through summarize to agent; the second model request ends with the tool result.
TEST_F(GraphTest, ToolTurnRunsTheCallAndLoopsBackToTheModel) {
  auto echo = std::make_shared<EchoTool>();
  model_->call({tool_call("c1", "echo", {{"x", 1}})});
  model_->say("done");
  auto g = graph({echo});
  g->run(turn("go"), observer_);

  EXPECT_EQ(snapshot_nodes(),
            (std::vector<std::string>{"__input__", "summarize", "agent", "tools", "summarize", "agent"}));
  const auto messages = g->get_state("t1").values.messages;
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2].type, MessageType::Tool);
  EXPECT_EQ(messages[2].tool_call_id, "c1");
  EXPECT_EQ(messages[2].content, R"({"echo": {"x": 1}})");
  EXPECT_EQ(messages[3].content, "done");
  EXPECT_EQ(observer_.lines, (std::vector<std::string>{"update summarize", "call echo", "update agent", "custom running",
                                                       "message tools echo", "update tools", "update summarize",
                                                       "chunk agent done", "update agent"}));
  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].messages.back().type, MessageType::Tool);
}

// Neither call reaches a working tool: "nope" is unregistered and its error lists the tools in
// ToolSet order, while "explode" throws. Both become error results in call order, and the model
// still gets a second request.
TEST_F(GraphTest, UnknownAndFailingToolsBecomeErrorResultsAndTheTurnGoesOn) {
  model_->call({tool_call("c1", "nope"), tool_call("c2", "explode")});
  model_->say("recovered");
  auto g = graph({std::make_shared<FailingTool>(), std::make_shared<EchoTool>()});
  EXPECT_EQ(g->run(turn("go"), observer_), RunOutcome::Finished);

  const auto messages = g->get_state("t1").values.messages;
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[2].content, R"({"error": "nope is not a valid tool; available tools: explode, echo"})");
  EXPECT_EQ(messages[3].content, R"({"error": "explode failed: boom"})");
  EXPECT_EQ(messages[4].content, "recovered");
}

// The step holding both calls pauses at ask_user; echo has already finished, but its result is not
// stored until the whole step completes.
TEST_F(GraphTest, PauseKeepsFinishedCallsAndResumesAfterARestart) {
  auto echo = std::make_shared<EchoTool>();
  auto ask = std::make_shared<AskTool>();
  model_->call({tool_call("c1", "echo"), tool_call("c2", "ask_user", {{"question", "colour?"}})});
  EXPECT_EQ(graph({echo, ask})->run(turn("go"), observer_), RunOutcome::Paused);

  ASSERT_EQ(observer_.interrupts.size(), 1u);
  EXPECT_EQ(observer_.interrupts[0]["question"], "colour?");
  EXPECT_EQ(observer_.lines.back(), "interrupt");
  ThreadState paused = graph({echo, ask})->get_state("t1");
  EXPECT_EQ(paused.next, "tools");
  ASSERT_EQ(paused.pauses.size(), 1u);
  EXPECT_EQ(paused.pauses[0].tool_call_id, "c2");
  EXPECT_EQ(paused.values.messages.size(), 2u) << "no result is stored before the step completes";

  // A new graph over the same store stands for a restarted backend.
  model_->say("blue it is");
  testing::RecordingObserver after;
  // Resuming feeds "blue" to the restarted ask call and reuses the earlier echo result, so the
  // results land in call order c1, c2 before the model's reply.
  EXPECT_EQ(graph({echo, ask})->run(resume("blue"), after), RunOutcome::Finished);
  EXPECT_EQ(echo->calls(), 1) << "the call that finished before the pause is not run again";
  EXPECT_EQ(ask->starts(), 2) << "the paused call runs again from its start";
  ThreadState done = graph()->get_state("t1");
  ASSERT_EQ(done.values.messages.size(), 5u);
  EXPECT_EQ(done.values.messages[2].tool_call_id, "c1");
  EXPECT_EQ(done.values.messages[3].content, R"({"answer": "blue"})");
  EXPECT_EQ(done.values.messages[4].content, "blue it is");
  EXPECT_TRUE(done.pauses.empty());
  EXPECT_EQ(after.lines.front(), "message tools echo") << "results of the resumed step are streamed";
}

TEST_F(GraphTest, DeleteThreadForgetsOnlyThatThread) {
  auto g = graph();
  g->run(turn("hi"), observer_);
  RunRequest other = turn("there");
  other.thread_id = "t2";
  g->run(other, observer_);
  g->delete_thread("t1");
  EXPECT_FALSE(g->get_state("t1").info.has_value());
  EXPECT_TRUE(g->get_state("t1").values.messages.empty());
  EXPECT_EQ(g->get_state("t2").values.messages.size(), 2u);
}

// With no pause pending, the resume value is dropped: no checkpoint is added and the model is not
// called again, yet the outcome is Finished.
TEST_F(GraphTest, ResumeOfAThreadThatIsNotPausedRunsNothing) {
  model_->say("hello");
  auto g = graph();
  g->run(turn("hi"), observer_);
  const auto before = store_->list("t1").size();
  EXPECT_EQ(g->run(resume("late answer"), observer_), RunOutcome::Finished);
  EXPECT_EQ(store_->list("t1").size(), before);
  EXPECT_EQ(model_->requests().size(), 1u);
}

TEST_F(GraphTest, RecursionLimitFailsTheRunAfterThatManySteps) {
  // Ten scripted tool calls keep agent and tools alternating, so only the limit of five steps can
  // end the run.
  for (int i = 0; i < 10; ++i) model_->call({tool_call("c" + std::to_string(i), "echo")});
  RunRequest request = turn("loop");
  request.recursion_limit = 5;
  try {
    graph({std::make_shared<EchoTool>()})->run(request, observer_);
    FAIL() << "no error";
  } catch (const RecursionLimitError& e) {
    EXPECT_STREQ(e.what(), "Recursion limit of 5 reached without hitting a stop condition");
  }
  EXPECT_EQ(store_->list("t1").size(), 6u) << "the input and five node steps";
}

// The stored budget already equals the cap, so the check trips at equality: summarize runs, then
// the run throws before any model request.
TEST_F(GraphTest, CostCapStopsBeforeTheModelIsCalled) {
  cap_ = 0.5;
  RunRequest request = turn("more");
  request.input.budget = Json{{"cost_usd", 0.5}};
  try {
    graph()->run(request, observer_);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "agent halted: thread cost $0.5000 exceeded CORVANTIS_MAX_COST_PER_THREAD=$0.5000");
  }
  EXPECT_TRUE(model_->requests().empty());
  EXPECT_EQ(snapshot_nodes(), (std::vector<std::string>{"__input__", "summarize"})) << "steps before the failure stay";

  // Checks the Json overload directly. A cost of 0.49999 is under the 0.5 cap, no cap never halts,
  // and an empty budget counts as cost 0, which still reaches a cap of 0.
  EXPECT_EQ(cost_cap_message(Json{{"cost_usd", 0.49999}}, 0.5), std::nullopt);
  EXPECT_EQ(cost_cap_message(Json{{"cost_usd", 9.0}}, std::nullopt), std::nullopt);
  EXPECT_EQ(cost_cap_message(Json::object(), 0.0), "agent halted: thread cost $0.0000 exceeded CORVANTIS_MAX_COST_PER_THREAD=$0.0000");
}

TEST_F(GraphTest, ModelFailureEndsTheRunAndKeepsEarlierSteps) {
  model_->fail("provider down");
  EXPECT_THROW(graph()->run(turn("hi"), observer_), ModelError);
  EXPECT_EQ(graph()->get_state("t1").values.messages.size(), 1u);
}

// The hint goes to the model as a separate human message after the input, but it is never saved to
// the thread.
TEST_F(GraphTest, LanguageHintIsSentButNotStored) {
  model_->say("hola");
  auto g = graph();
  g->run(turn("hola", "es"), observer_);
  const auto request = model_->requests().at(0);
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[1].content,
            "[Reply in Spanish (neutral Latin-American Spanish; no regional slang). Keep code/paths/identifiers as-is.]");
  for (const Message& m : g->get_state("t1").values.messages) EXPECT_FALSE(m.text().starts_with("[Reply in"));

  // When the input already starts with an English hint, the last message sent is the input itself,
  // so no second hint follows it.
  g->run(turn("[Reply in English. Keep code/paths/identifiers as-is.]\nhi", "en"), observer_);
  EXPECT_EQ(model_->requests().at(1).messages.back().text(), "[Reply in English. Keep code/paths/identifiers as-is.]\nhi");
}

// A request with no input messages on an empty thread still calls the model, sending a placeholder
// "(continue)" human message.
TEST_F(GraphTest, EmptyThreadSendsContinue) {
  RunRequest request;
  request.thread_id = "t1";
  graph()->run(request, observer_);
  const auto messages = model_->requests().at(0).messages;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, MessageType::Human);
  EXPECT_EQ(messages[0].content, "(continue)");
}

// With a project id and root set and no language, the model gets four system blocks, and only the
// first two carry cache markers. Block 1 names the project and block 3 sets English.
TEST_F(GraphTest, SystemPromptBlocksAndToolCacheMarker) {
  corvantis::testing::ScopedEnv env;
  env.unset("CORVANTIS_DISABLE_TOOL_CACHE");
  RunRequest request = turn("hi");
  request.input.project_id = std::optional<std::string>("demo");
  request.input.project_root = std::optional<std::string>("/tmp/demo");
  graph({std::make_shared<EchoTool>()})->run(request, observer_);
  const auto sent = model_->requests().at(0);
  ASSERT_EQ(sent.system_blocks.size(), 4u);
  EXPECT_TRUE(sent.system_blocks[0].contains("cache_control"));
  EXPECT_TRUE(sent.system_blocks[1].contains("cache_control"));
  EXPECT_FALSE(sent.system_blocks[2].contains("cache_control"));
  EXPECT_FALSE(sent.system_blocks[3].contains("cache_control"));
  EXPECT_TRUE(sent.system_blocks[0]["text"].get<std::string>().starts_with("You are Corvantis"));
  EXPECT_EQ(sent.system_blocks[1]["text"], "Current project slug: demo\nProject root: /tmp/demo");
  EXPECT_TRUE(sent.system_blocks[3]["text"].get<std::string>().starts_with("### CRITICAL: OUTPUT LANGUAGE = ENGLISH ###"));
  EXPECT_TRUE(sent.cache_last_tool);

  // The variable is read on each run, and " Yes " still turns tool caching off, so surrounding
  // spaces and case are ignored.
  env.set("CORVANTIS_DISABLE_TOOL_CACHE", " Yes ");
  graph({std::make_shared<EchoTool>()})->run(turn("again"), observer_);
  EXPECT_FALSE(model_->requests().back().cache_last_tool);

  env.unset("CORVANTIS_DISABLE_TOOL_CACHE");
  // graph() reads model_ at call time, so this graph uses a model reporting provider "openai", for
  // which the last tool is not cache-marked.
  model_ = std::make_shared<ScriptedModel>("openai");
  graph({std::make_shared<EchoTool>()})->run(turn("openai"), observer_);
  EXPECT_FALSE(model_->requests().back().cache_last_tool);
}

// builds counts pick_model calls. The first get_graph builds, the same key is then served from the
// cache, and another key and build_graph each build, giving 3.
TEST(GraphCacheTest, BuildsOncePerProjectUntilCleared) {
  int builds = 0;
  auto model = std::make_shared<ScriptedModel>();
  auto deps = testing::test_deps(model, {}, std::make_shared<InMemoryCheckpointer>());
  deps.pick_model = [&builds, model](const OptionalText& root) {
    ++builds;
    if (root == "/broken") throw std::runtime_error("No LLM API key configured");
    return ModelChoice{model, "test-model", false};
  };
  GraphCache cache(deps);
  auto first = cache.get_graph("demo", "/r");
  EXPECT_EQ(cache.get_graph("demo", "/r"), first);
  EXPECT_NE(cache.get_graph(std::nullopt, std::nullopt), first);
  EXPECT_NE(cache.build_graph("demo", "/r"), first);
  EXPECT_EQ(builds, 3);
  // After clear the same key builds again (4). The "/broken" root throws inside pick_model both
  // times (5 and 6), since a failed build leaves nothing cached.
  cache.clear();
  EXPECT_NE(cache.get_graph("demo", "/r"), first);
  EXPECT_THROW(cache.get_graph("demo", "/broken"), std::runtime_error);
  EXPECT_THROW(cache.get_graph("demo", "/broken"), std::runtime_error) << "a failed build is not stored";
  EXPECT_EQ(builds, 6);
}

}  // namespace
}  // namespace corvantis::agent
