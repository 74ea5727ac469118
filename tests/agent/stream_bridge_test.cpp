/*
 * Tests run_and_stream and the executor pieces around it. A compiled agent graph runs one chat
 * turn against a scripted model and an in-memory checkpointer. Each server-sent event it emits is
 * recorded, mirrored to the per-thread event log under the project root, and summed up in one
 * analytics event at the end of the turn. StreamBridgeTest wires recording analytics, a fixed user
 * stamp and a recording SSE sink into TurnServices; each test scripts model replies, runs a turn
 * and compares the event sequence and payloads. Free tests cover tool_result payload shapes, the
 * recursion-limit setting and executor selection by name.
 */
#include "corvantis/agent/stream_bridge.h"

#include <gtest/gtest.h>

#include "agent/graph_fakes.h"
#include "core/scoped_env.h"
#include "corvantis/core/text.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

using core::Json;
using testing::EchoTool;
using testing::RecordingSse;
using testing::ScriptedModel;
using testing::tool_call;

class RecordingAnalytics : public TurnAnalytics {
 public:
  // Records each event name and its properties in parallel vectors, so index i of both belongs to
  // the same capture.
  void capture(const std::string& event, const Json& properties) override {
    events.push_back(event);
    this->properties.push_back(properties);
  }
  std::vector<std::string> events;
  std::vector<Json> properties;
};

// Registers every approval as "a-1" for the architect, or fails when asked to.
class FakeApprovals : public ApprovalBridge {
 public:
  explicit FakeApprovals(bool fail) : fail_(fail) {}
  // The approval id embeds the thread id, which lets the test tell t2's answer apart.
  Json enrich(const Json& value, const ApprovalContext& context) override {
    if (fail_) throw std::runtime_error("account service down");
    Json out = value;
    out["assignee_role"] = "architect";
    out["approval_id"] = "a-1:" + context.thread_id;
    return out;
  }

 private:
  bool fail_;
};

class StreamBridgeTest : public ::testing::Test {
 protected:
  StreamBridgeTest() {
    services_.analytics = analytics_;
    // Every logged line is expected to carry this stamp under its user key.
    services_.user_stamp = [] { return std::optional<Json>(Json{{"user_id", "u1"}}); };
  }
  void run(ToolSet tools, ExecutorRequest request = {}) {
    // A request with no thread id is replaced by a default chat on t1 that says go.
    if (request.thread_id.empty()) request = chat("t1", "go");
    // A new graph is compiled for each run, but the model script and the checkpointer are fixture
    // members, so scripted replies and thread state carry across runs within one test.
    CompiledGraph graph(testing::test_deps(model_, std::move(tools), store_), request.project_id, request.project_root);
    run_and_stream(graph, request, services_, sse_);
  }
  ExecutorRequest chat(const std::string& thread, const std::string& text) {
    ExecutorRequest request;
    request.thread_id = thread;
    request.inputs = Json{{"messages", Json::array({to_json(Message::human(text))})}, {"language", "en"}};
    request.project_id = "demo";
    request.project_root = root_.path().string();
    return request;
  }
  std::vector<Json> logged() const {
    // Reads back up to 1000 records of thread t1's event log from the project root.
    return EventLog(root_.path().string(), "t1", nullptr).tail(1000);
  }

  corvantis::testing::TempDir root_;
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  std::shared_ptr<InMemoryCheckpointer> store_ = std::make_shared<InMemoryCheckpointer>();
  std::shared_ptr<RecordingAnalytics> analytics_ = std::make_shared<RecordingAnalytics>();
  TurnServices services_;
  RecordingSse sse_;
};

TEST_F(StreamBridgeTest, ToolTurnStreamsEventsInOrderWithTheirPayloads) {
  model_->call({tool_call("c1", "echo", {{"x", 1}})});
  model_->say("done");
  run({std::make_shared<EchoTool>()});

  // One tool round trip produces two budget events, one after each model call, with input_tokens
  // at 100 and then 200.
  EXPECT_EQ(sse_.events(),
            (std::vector<std::string>{"tool_call", "budget", "tool_log", "tool_result", "token", "budget", "done"}));
  const auto records = sse_.records();
  EXPECT_EQ(records[0].data, (Json{{"tool", "echo"}, {"tool_id", "c1"}, {"args_delta", ""}}));
  EXPECT_EQ(records[1].data["input_tokens"], 100);
  EXPECT_EQ(records[2].data, (Json{{"kind", "tool_log"}, {"tool", "echo"}, {"tool_id", "c1"}, {"text", "running"}}));
  EXPECT_EQ(records[3].data, (Json{{"tool", "echo"}, {"tool_id", "c1"}, {"preview", R"({"echo": {"x": 1}})"}}));
  EXPECT_EQ(records[4].data, (Json{{"text", "done"}, {"node", "agent"}}));
  EXPECT_EQ(records[5].data["input_tokens"], 200);
  EXPECT_EQ(records[6].data, (Json{{"thread_id", "t1"}}));

  // The project has no _bmad-output/, so its log lives under .corvantis/_events.
  const auto lines = logged();
  // The log holds exactly one line per streamed event, in the same order and with the same data.
  ASSERT_EQ(lines.size(), records.size());
  EXPECT_TRUE(std::filesystem::exists(root_.path() / ".corvantis" / "_events" / "t1.ndjson"));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["event"], records[i].event);
    EXPECT_EQ(lines[i]["data"], records[i].data);
    EXPECT_EQ(lines[i]["user"], (Json{{"user_id", "u1"}}));
  }

  ASSERT_EQ(analytics_->events, std::vector<std::string>{"agent_turn_completed"});
  const Json& p = analytics_->properties[0];
  EXPECT_EQ(p["slug"], "demo");
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["tool_count"], 1);
  EXPECT_EQ(p["unique_tool_count"], 1);
  EXPECT_EQ(p["tools"], Json::parse(R"([{"name": "echo", "count": 1}])"));
  // The turn total is 200 input tokens over two model calls, and thread_turns is 2 after those
  // calls.
  EXPECT_EQ(p["input_tokens"], 200);
  EXPECT_EQ(p["thread_turns"], 2);
  EXPECT_FALSE(p.contains("error"));
}

TEST_F(StreamBridgeTest, SecondTurnAnalyticsCountOnlyThatTurn) {
  // The first turn, with no tools, makes one model call; the second adds one more on the same
  // thread.
  run({});
  model_->say("again");
  sse_.clear();
  run({}, chat("t1", "more"));
  ASSERT_EQ(analytics_->properties.size(), 2u);
  // Per-turn figures cover only the second turn's call (100 tokens, 0.01), while the thread
  // figures cover both turns (0.02, 2 turns).
  EXPECT_EQ(analytics_->properties[1]["input_tokens"], 100);
  EXPECT_EQ(analytics_->properties[1]["cost_usd"], 0.01);
  EXPECT_EQ(analytics_->properties[1]["thread_cost_usd"], 0.02);
  EXPECT_EQ(analytics_->properties[1]["thread_turns"], 2);
}

TEST_F(StreamBridgeTest, FailureEndsWithOneErrorAndNoDone) {
  model_->fail("provider down");
  run({});
  // A model failure yields a single error event with the message and no done. The analytics event
  // is marked not ok and carries the error text.
  EXPECT_EQ(sse_.events(), std::vector<std::string>{"error"});
  EXPECT_EQ(sse_.records()[0].data, (Json{{"message", "provider down"}}));
  ASSERT_EQ(analytics_->properties.size(), 1u);
  EXPECT_EQ(analytics_->properties[0]["ok"], false);
  EXPECT_EQ(analytics_->properties[0]["error"], "provider down");
}

TEST_F(StreamBridgeTest, PauseEndsWithInterruptThenDoneAndResumeFinishes) {
  model_->call({tool_call("c1", "ask_user", {{"question", "Which DB?"}})});
  auto ask = std::make_shared<testing::AskTool>();
  run({ask});
  // A pause ends the stream with interrupt then done, and no tool_result.
  EXPECT_EQ(sse_.events(), (std::vector<std::string>{"tool_call", "budget", "interrupt", "done"}));
  // The interrupt payload carries the kind, the question and an empty placeholder.
  EXPECT_EQ(sse_.records()[2].data, (Json{{"kind", "question"}, {"question", "Which DB?"}, {"placeholder", ""}}));

  sse_.clear();
  model_->say("Postgres then");
  ExecutorRequest resume = chat("t1", "");
  // The resume request sends no new messages, only the language and a resume_value that answers
  // the pending question.
  resume.inputs = Json{{"language", "en"}};
  resume.resume_value = "Postgres";
  run({ask}, resume);
  // Resuming picks up at the paused tool, so the stream starts with its result rather than with a
  // new tool_call.
  EXPECT_EQ(sse_.events(), (std::vector<std::string>{"tool_result", "token", "budget", "done"}));
  EXPECT_EQ(sse_.records()[0].data["preview"], R"({"answer": "Postgres"})");
}

TEST_F(StreamBridgeTest, ApprovalPausesPassThroughTheBridge) {
  const Json approval{{"kind", "approval"}, {"summary", "PRD"}, {"artifact_paths", Json::array()}, {"phase", "prd"},
                      {"required_role", "business"}};
  // Each pass uses its own thread, t2 or t3, so the second pass does not resume the first one's
  // pause.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "bridge fails" : "bridge answers");
    services_.approvals = std::make_shared<FakeApprovals>(fail);
    sse_.clear();
    model_->call({tool_call("c1", "request_approval")});
    struct ApprovalTool : Tool {
      Json value;
      ToolDefinition definition() const override { return {"request_approval", "", Json::object()}; }
      // The tool pauses the run with the approval payload, which is passed through
      // services_.approvals before it is streamed.
      Json invoke(const Json&, ToolContext& ctx) override { return ctx.interrupt(value); }
    };
    auto tool = std::make_shared<ApprovalTool>();
    tool->value = approval;
    run({tool}, chat(fail ? "t3" : "t2", "approve"));
    const auto records = sse_.records();
    ASSERT_EQ(sse_.events(), (std::vector<std::string>{"tool_call", "budget", "interrupt", "done"}));
    Json expected = approval;
    if (!fail) {
      expected["assignee_role"] = "architect";
      expected["approval_id"] = "a-1:t2";
    }
    // When the approval bridge throws, the original payload is streamed unchanged, and the turn
    // still ends with done.
    EXPECT_EQ(records[2].data, expected);
  }
}

TEST_F(StreamBridgeTest, AbandonedStreamCancelsTheRunSilently) {
  for (int i = 0; i < 5; ++i) model_->call({tool_call("c" + std::to_string(i), "echo")});
  auto echo = std::make_shared<EchoTool>();
  // The sink accepts one event and then reports itself closed.
  sse_.close_after(1);
  run({echo});
  EXPECT_EQ(sse_.events(), std::vector<std::string>{"tool_call"});
  // Five tool calls are scripted, but only the first model request happens and the echo tool never
  // runs.
  EXPECT_EQ(echo->calls(), 0) << "the run stops at the next step";
  EXPECT_EQ(model_->requests().size(), 1u);
  // A cancelled run sends no analytics event and leaves an empty object as the t1 entry in
  // services_.snapshots.
  EXPECT_TRUE(analytics_->events.empty());
  EXPECT_EQ(services_.snapshots->get("t1"), Json::object());
}

TEST_F(StreamBridgeTest, ExecutorReportsAGraphThatCannotBeBuilt) {
  GraphDeps deps = testing::test_deps(model_, {}, store_);
  // Model selection throws while the graph is being built, before any turn runs.
  deps.pick_model = [](const OptionalText&) -> ModelChoice {
    throw std::runtime_error("No LLM API key configured. Add one in settings.");
  };
  services_.graphs = std::make_shared<GraphCache>(deps);
  // The executor turns the build failure into one error event, and that event is also written to
  // the log.
  GraphExecutor(services_).stream(chat("t1", "hi"), sse_);
  EXPECT_EQ(sse_.events(), std::vector<std::string>{"error"});
  EXPECT_TRUE(sse_.records()[0].data["message"].get<std::string>().starts_with("No LLM API key configured"));
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0]["event"], "error");
}

struct PayloadCase {
  std::string name;
  Json content;
  Json expected;  // without tool/tool_id
};

TEST(ToolResultPayload, FollowsTheResultShape) {
  const std::string long_tail(100000, 't');
  // A spaced dump of a shell result whose tail has 100000 characters, used to check truncation.
  const Json shell = core::dump_json(Json{{"command", "ls"}, {"exit_code", 0}, {"tail", long_tail}}, core::JsonStyle::Spaced);
  // write_file results get a "wrote N bytes → path" preview (0 bytes and an empty path when fields
  // are missing), plus diff fields when before and after exist. Non-JSON text passes through, and
  // other tools get their content as spaced JSON.
  const std::vector<PayloadCase> cases = {
      {"write_file", R"({"path": "a.md", "bytes": 12})", {{"preview", "wrote 12 bytes → a.md"}}},
      {"write_file", R"({"ok": true})", {{"preview", "wrote 0 bytes → "}}},
      {"write_file", R"({"path": "a.md", "before": "x", "after": "y", "bytes": 1})",
       {{"diff_before", "x"}, {"diff_after", "y"}, {"diff_path", "a.md"}, {"preview", "wrote 1 bytes → a.md"}}},
      {"read_file", "plain text, not JSON", {{"preview", "plain text, not JSON"}}},
      {"run_shell", R"({"command": "", "exit_code": 1.5, "before": 1, "after": "y", "path": "p"})",
       {{"preview", R"({"command": "", "exit_code": 1.5, "before": 1, "after": "y", "path": "p"})"}}},
      {"recall", Json{{"found", true}}, {{"preview", R"({"found": true})"}}},
  };
  for (const auto& c : cases) {
    Message result = Message::tool("id1", c.name, c.content);
    Json expected = Json{{"tool", c.name}, {"tool_id", "id1"}};
    // The expected fields are merged over the tool and tool_id pair that every payload carries.
    expected.update(c.expected);
    Json payload = tool_result_payload(result);
    EXPECT_EQ(payload, expected) << c.content.dump();
  }

  Json big = tool_result_payload(Message::tool("id2", "run_shell", shell));
  EXPECT_EQ(big["command"], "ls");
  EXPECT_EQ(big["exit_code"], 0);
  // Shell results are expanded into fields, with the tail cut to 65536 characters and the preview
  // to 800 characters.
  EXPECT_EQ(big["tail"].get<std::string>().size(), 65536u);
  EXPECT_EQ(core::utf8_length(big["preview"].get<std::string>()), 800u);
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "é";
  Json blocks = tool_result_payload(Message::tool("id3", "mcp", Json::array({{{"type", "text"}, {"text", accents}}})));
  // Text blocks are joined into the preview; 1000 two-byte é characters end up as a 400-character
  // preview, half the 800 seen for ASCII text.
  EXPECT_EQ(core::utf8_length(blocks["preview"].get<std::string>()), 400u);
}

TEST(RecursionLimitSetting, FallsBackTo200) {
  corvantis::testing::ScopedEnv env;
  // Only positive integers, trimmed of spaces, are accepted; blank, non-numeric, zero and negative
  // values all give 200.
  const std::vector<std::pair<std::string, int>> cases = {{"", 200}, {"abc", 200}, {" 25 ", 25}, {"0", 200}, {"-3", 200}};
  for (const auto& [value, limit] : cases) {
    env.set("CORVANTIS_AGENT_RECURSION_LIMIT", value);
    EXPECT_EQ(recursion_limit_setting(), limit) << value;
  }
}

TEST(ExecutorRegistry, ChoosesByNameAndWarnsOnUnknownKeys) {
  corvantis::testing::ScopedEnv env;
  env.unset("CORVANTIS_EXECUTOR");
  struct Named : ExecutorAdapter {
    explicit Named(std::string n) : n(std::move(n)) {}
    std::string n;
    std::string name() const override { return n; }
    void stream(const ExecutorRequest&, http::SseStream&) override {}
  };
  ExecutorRegistry registry([] { return std::make_unique<Named>("graph"); });
  // Names are trimmed and lowercased at registration and lookup, so " Outside " and " OUTSIDE"
  // both resolve to outside.
  registry.register_executor(" Outside ", [] { return std::make_unique<Named>("outside"); });
  EXPECT_EQ(registry.list_executors(), (std::vector<std::string>{"graph", "outside"}));
  // With no argument and no CORVANTIS_EXECUTOR, the default factory given to the constructor is
  // used.
  EXPECT_EQ(registry.get_executor()->name(), "graph");
  EXPECT_EQ(registry.get_executor(" OUTSIDE")->name(), "outside");
  env.set("CORVANTIS_EXECUTOR", "outside");
  EXPECT_EQ(registry.get_executor()->name(), "outside");

  env.set("CORVANTIS_EXECUTOR", " Weird ");
  ::testing::internal::CaptureStderr();
  // An unknown name falls back to graph and writes one stderr line with the normalised name and
  // the list of known executors.
  EXPECT_EQ(registry.get_executor()->name(), "graph");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[executor] unknown CORVANTIS_EXECUTOR='weird'; falling back to 'graph' (known: ['graph', 'outside'])\n");
}

}  // namespace
}  // namespace corvantis::agent
