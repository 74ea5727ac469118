// Agent turns through the real backend against the fake model provider on loopback: streaming events,
// tool calls, a pause and its resume across a restart, the stored thread, its event log and status.
#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <thread>

#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "fakes/agent_client.h"
#include "fakes/backend_process.h"
#include "fakes/fake_model_provider.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// The temporary HOME and the provider outlive any backend a test starts. A restarted backend
// therefore sees the same stored threads and the same request log and reply queue.
class AgentTurnTest : public ::testing::Test {
 protected:
  // The two environment builders differ only in which provider's key and base URL they set.
  EnvMap anthropic_env() const {
    return {{"HOME", home_.path().string()}, {"ANTHROPIC_API_KEY", "test-anthropic-key"},
            {"ANTHROPIC_BASE_URL", provider_.anthropic_base_url()}};
  }
  EnvMap openai_env() const {
    return {{"HOME", home_.path().string()}, {"OPENAI_API_KEY", "test-openai-key"},
            {"OPENAI_BASE_URL", provider_.openai_base_url()}};
  }
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
  // failed start is reported, but the test goes on with that backend.
  std::unique_ptr<BackendProcess> start(EnvMap env) {
    auto backend = std::make_unique<BackendProcess>(std::move(env));
    EXPECT_TRUE(backend->start()) << backend->stderr_text();
    return backend;
  }

  TempDir home_;
  FakeModelProvider provider_;
};

TEST_F(AgentTurnTest, TextTurnStreamsIsStoredAndLogged) {
  auto backend = start(anthropic_env());
  provider_.enqueue(FakeReply::text("Hello there, friend.", FakeUsage{.input = 100, .output = 8, .cache_read = 50,
                                                                         .cache_creation = 20}));
  auto events = chat(*backend, Json{{"thread_id", "feature/login"}, {"text", "hi"}, {"language", "pt-BR"}});
  // Exactly one budget event follows the streamed tokens of a single text reply, with no tool
  // events.
  EXPECT_EQ(shape(events), (std::vector<std::string>{"token", "budget", "done"}));
  EXPECT_EQ(text_of(events), "Hello there, friend.");
  EXPECT_EQ(first(events, "token")->data["node"], "agent");
  const Json& budget = first(events, "budget")->data;
  EXPECT_EQ(budget["input_tokens"], 170);  // fresh + cache read + cache creation
  EXPECT_EQ(budget["cache_read_tokens"], 50);
  EXPECT_EQ(budget["turns"], 1);
  // The final done event carries only the thread id.
  EXPECT_EQ(events.back().data, (Json{{"thread_id", "feature/login"}}));

  // What the provider received: four system blocks, the first two cache-marked, and the language hint
  // after the user's message (Portuguese is not a listed language, so English).
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& body = requests[0].body;
  // The Anthropic format authenticates with the x-api-key header.
  EXPECT_EQ(requests[0].header("x-api-key"), "test-anthropic-key");
  ASSERT_EQ(body["system"].size(), 4u);
  EXPECT_EQ(body["system"][0]["cache_control"], (Json{{"type", "ephemeral"}}));
  EXPECT_EQ(body["system"][1]["cache_control"], (Json{{"type", "ephemeral"}}));
  EXPECT_FALSE(body["system"][2].contains("cache_control"));
  // rfind with position 0 is a prefix test: the second system block starts with the project line,
  // here with no project selected.
  EXPECT_EQ(body["system"][1]["text"].get<std::string>().rfind("Current project: none.", 0), 0u);
  EXPECT_NE(body.dump().find("[Reply in English. Keep code/paths/identifiers as-is.]"), std::string::npos);

  // The hint is not stored: the thread holds the user's message and the answer.
  Json history = get_json(*backend, "/api/agent/history?thread_id=feature%2Flogin");
  // The URL-encoded "feature%2Flogin" addresses the thread id that contains a slash.
  ASSERT_EQ(history["messages"].size(), 2u);
  EXPECT_EQ(history["messages"][0]["role"], "human");
  EXPECT_EQ(history["messages"][0]["content"], "hi");
  EXPECT_EQ(history["messages"][1]["content"], "Hello there, friend.");
  EXPECT_EQ(history["budget"]["turns"], 1);

  // Every event also went to the thread's log, first token to final done.
  std::string log = core::read_file(home_.path() / ".corvantis" / "events" / "feature_login.ndjson");
  std::vector<Json> lines;
  for (const auto& line : core::split(log, '\n')) {
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  // One log line per streamed event, in the same order.
  ASSERT_EQ(lines.size(), events.size());
  EXPECT_EQ(lines.front()["event"], "token");
  EXPECT_EQ(lines.back()["event"], "done");
  // With no user given in the request, the logged done line is attributed to "local-dev".
  EXPECT_EQ(lines.back()["user"]["user_id"], "local-dev");

  Json status = get_json(*backend, "/api/agent/status/feature%2Flogin");
  EXPECT_EQ(status["last_event"], "done");
  // 178 is the 170 input tokens counted in the budget plus the 8 output tokens.
  EXPECT_EQ(status["tokens"]["total"], 178);
}

TEST_F(AgentTurnTest, ToolCallsPauseAndResumeAcrossARestart) {
  auto backend = start(openai_env());
  // The first reply carries the text "Checking." together with a call to a tool that does not
  // exist. The second reply asks the user a question, which pauses the turn.
  provider_.enqueue(FakeReply::tools({FakeToolCall{"call_1", "no_such_tool", R"({"x": 1})"}}, "Checking."));
  provider_.enqueue(FakeReply::tools({FakeToolCall{"call_2", "ask_user", R"({"question": "Which DB?"})"}}));
  auto events = chat(*backend, Json{{"thread_id", "t-pause"}, {"text", "set up the database"}});
  // The unknown tool's failure comes back as an ordinary tool_result and the turn goes on to a
  // second model call. The ask_user call yields an interrupt instead of a result.
  EXPECT_EQ(shape(events), (std::vector<std::string>{"token", "tool_call", "budget", "tool_result", "tool_call",
                                                     "budget", "interrupt", "done"}));
  const Event* unknown = first(events, "tool_result");
  EXPECT_EQ(unknown->data["tool"], "no_such_tool");
  EXPECT_EQ(unknown->data["tool_id"], "call_1");
  EXPECT_NE(unknown->data["preview"].get<std::string>().find("no_such_tool"), std::string::npos);
  EXPECT_EQ(first(events, "interrupt")->data,
            (Json{{"kind", "question"}, {"question", "Which DB?"}, {"placeholder", nullptr}}));

  Json paused = get_json(*backend, "/api/agent/history?thread_id=t-pause");
  EXPECT_EQ(paused["interrupts"], Json::array({Json{{"kind", "question"}, {"question", "Which DB?"},
                                                    {"placeholder", nullptr}}}));
  // Status reports the pending question as the gate, with the question text as its summary.
  EXPECT_EQ(get_json(*backend, "/api/agent/status/t-pause")["gate"],
            (Json{{"kind", "question"}, {"summary", "Which DB?"}}));
  // The process is stopped with exit status 0 while paused. The pause has to be stored for the new
  // process to resume it.
  EXPECT_EQ(backend->stop(), 0);

  // A new process continues the paused thread: the paused call gets the answer.
  auto restarted = start(openai_env());
  provider_.enqueue(FakeReply::text("Using Postgres."));
  auto resumed = resume(*restarted, Json{{"thread_id", "t-pause"}, {"resume_value", "Postgres"}});
  EXPECT_EQ(shape(resumed), (std::vector<std::string>{"tool_result", "token", "budget", "done"}));
  // The resume value becomes the paused call's result as given.
  EXPECT_EQ(first(resumed, "tool_result")->data["preview"], "Postgres");
  EXPECT_EQ(text_of(resumed), "Using Postgres.");

  auto requests = provider_.requests();
  // Three requests: two before the pause and one after the resume.
  ASSERT_EQ(requests.size(), 3u);
  const Json& last_messages = requests[2].body["messages"];
  bool saw_answer = false;
  for (const Json& m : last_messages) {
    // The OpenAI format sends tool results as role "tool" messages keyed by tool_call_id. If
    // several matched, the last one would decide.
    if (m["role"] == "tool" && m["tool_call_id"] == "call_2") saw_answer = m["content"] == "Postgres";
  }
  EXPECT_TRUE(saw_answer) << last_messages.dump();

  Json history = get_json(*restarted, "/api/agent/history?thread_id=t-pause");
  EXPECT_TRUE(history["interrupts"].empty());
  std::vector<std::string> roles;
  for (const Json& m : history["messages"]) roles.push_back(m["role"]);
  // After the resume the stored history is: the question, the reply with call_1, its failure, the
  // reply with call_2, the answer, and the final reply.
  EXPECT_EQ(roles, (std::vector<std::string>{"human", "ai", "tool", "ai", "tool", "ai"}));
  // turns counts each of the three model calls.
  EXPECT_EQ(history["budget"]["turns"], 3);
}

TEST_F(AgentTurnTest, FailuresArriveAsOneErrorEvent) {
  {
    // No provider key is in this environment, so the turn fails before any model call.
    auto backend = start({{"HOME", home_.path().string()}});
    auto events = chat(*backend, Json{{"thread_id", "t"}, {"text", "hi"}});
    ASSERT_EQ(names(events), (std::vector<std::string>{"error"}));
    EXPECT_EQ(events[0].data["message"].get<std::string>().rfind("No LLM API key configured", 0), 0u);
  }
  {
    auto backend = start(anthropic_env());
    // A 401 from the provider ends the stream with an error holding the provider's message, and no
    // done event.
    provider_.enqueue(FakeReply::error(401, "authentication_error", "invalid x-api-key"));
    auto events = chat(*backend, Json{{"thread_id", "t"}, {"text", "hi"}});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "error");
    EXPECT_NE(events.back().data["message"].get<std::string>().find("invalid x-api-key"), std::string::npos);
    EXPECT_EQ(first(events, "done"), nullptr);
  }
}

TEST_F(AgentTurnTest, CostCapStopsTheNextTurnBeforeTheModelIsCalled) {
  EnvMap env = anthropic_env();
  // The cap is so small that the first turn's cost exceeds it. Because the check runs before the
  // model call, the first turn completes and the second never reaches the model.
  env["CORVANTIS_MAX_COST_PER_THREAD"] = "0.000001";
  auto backend = start(env);
  provider_.enqueue(FakeReply::text("first", FakeUsage{.input = 1000, .output = 100}));
  EXPECT_EQ(chat(*backend, Json{{"thread_id", "capped"}, {"text", "one"}}).back().name, "done");
  auto events = chat(*backend, Json{{"thread_id", "capped"}, {"text", "two"}});
  ASSERT_EQ(names(events), (std::vector<std::string>{"error"}));
  // The cap is printed with four decimals, so 0.000001 shows as $0.0000.
  EXPECT_EQ(events[0].data["message"],
            "agent halted: thread cost $0.0045 exceeded CORVANTIS_MAX_COST_PER_THREAD=$0.0000");
  EXPECT_EQ(provider_.requests().size(), 1u);
}

TEST_F(AgentTurnTest, AzureRequestsGoToTheDeploymentWithTheKeyHeader) {
  // Only Azure variables are set. The deployment name selects the request path below.
  auto backend = start({{"HOME", home_.path().string()},
                        {"AZURE_OPENAI_API_KEY", "azure-key"},
                        {"AZURE_OPENAI_ENDPOINT", provider_.azure_endpoint()},
                        {"CORVANTIS_AZURE_OPENAI_DEPLOYMENT", "east-4o"}});
  provider_.enqueue(FakeReply::text("hi from azure"));
  EXPECT_EQ(chat(*backend, Json{{"thread_id", "az"}, {"text", "hi"}}).back().name, "done");
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/openai/deployments/east-4o/chat/completions");
  // The Azure API version travels as a query parameter.
  EXPECT_EQ(requests[0].query, "api-version=2024-10-21");
  EXPECT_EQ(requests[0].header("api-key"), "azure-key");
  // The request asks the provider to include usage in the stream.
  EXPECT_EQ(requests[0].body["stream_options"], (Json{{"include_usage", true}}));
}

TEST_F(AgentTurnTest, KilledMidTurnTheThreadOpensAndContinues) {
  auto backend = start(anthropic_env());
  provider_.enqueue(FakeReply::text("remembered answer"));
  EXPECT_EQ(chat(*backend, Json{{"thread_id", "crash"}, {"text", "first"}}).back().name, "done");
  // This reply sends "partial " and then holds the stream open for 60 s, long enough for the kill
  // to land mid-turn.
  provider_.enqueue(FakeReply::stall_after("partial ", 60s));
  // The second turn runs on another thread because its stream stalls. Its response is not checked.
  auto pending = std::async(std::launch::async, [&] { return post(*backend, "/api/agent/chat", Json{{"thread_id", "crash"}, {"text", "second"}}); });
  // Waits up to 5 s for the second request to reach the provider, then 200 ms more so the backend
  // is in the middle of streaming.
  for (int i = 0; i < 500 && provider_.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  // kill() ends the process abruptly, unlike the orderly stop() used in other tests.
  backend->kill();
  // Waits until the cut-off request returns, so no request outlives the killed process.
  pending.wait();

  auto restarted = start(anthropic_env());
  provider_.enqueue(FakeReply::text("back again"));
  auto events = chat(*restarted, Json{{"thread_id", "crash"}, {"text", "third"}});
  EXPECT_EQ(events.back().name, "done");
  Json history = get_json(*restarted, "/api/agent/history?thread_id=crash");
  std::vector<std::string> contents;
  for (const Json& m : history["messages"]) contents.push_back(m["content"]);
  // The second user message survives the kill, but the stalled partial reply is not stored.
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "remembered answer", "second", "third", "back again"}));
}

TEST_F(AgentTurnTest, StopEndsAStalledTurnAndASecondTurnMeanwhileIsRefused) {
  auto backend = start(anthropic_env());
  provider_.enqueue(FakeReply::stall_after("partial ", 60s));
  auto pending = std::async(std::launch::async, [&] { return chat(*backend, Json{{"thread_id", "halt"}, {"text", "first"}}); });
  // Waits up to 10 s for the stalled request to reach the provider.
  for (int i = 0; i < 1000 && provider_.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(provider_.requests().size(), 1u);
  EXPECT_EQ(get_json(*backend, "/api/agent/status/halt")["running"], true);

  // A second turn on the same thread while the first is running is refused with a single error
  // event.
  auto refused = chat(*backend, Json{{"thread_id", "halt"}, {"text", "again"}});
  ASSERT_EQ(names(refused), std::vector<std::string>{"error"});
  EXPECT_EQ(refused[0].data["message"], "A turn is already running for this thread");
  EXPECT_EQ(provider_.requests().size(), 1u) << "the refused turn called no model";

  const auto asked = std::chrono::steady_clock::now();
  ClientResponse stop = post(*backend, "/api/agent/threads/halt/stop", Json::object());
  EXPECT_EQ(Json::parse(stop.body), (Json{{"ok", true}, {"thread_id", "halt"}, {"stopped", true}}));
  auto events = pending.get();
  // The timing is printed for information only and is not asserted.
  std::cout << "[ stopped  ] the stalled turn's stream ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
            << " ms after the stop was sent\n";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "done");
  EXPECT_EQ(events.back().data, (Json{{"thread_id", "halt"}, {"stopped", true}}));
  EXPECT_EQ(get_json(*backend, "/api/agent/status/halt")["running"], false);

  provider_.enqueue(FakeReply::text("back on track"));
  EXPECT_EQ(chat(*backend, Json{{"thread_id", "halt"}, {"text", "second"}}).back().name, "done");
  Json history = get_json(*backend, "/api/agent/history?thread_id=halt");
  std::vector<std::string> contents;
  for (const Json& m : history["messages"]) contents.push_back(m["content"]);
  // The stopped turn's partial reply is not kept, so "first" has no answer in the history.
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second", "back on track"}));
}

TEST_F(AgentTurnTest, ResetDeletesTheThreadButNotItsLog) {
  auto backend = start(anthropic_env());
  provider_.enqueue(FakeReply::text("kept in the log"));
  chat(*backend, Json{{"thread_id", "gone"}, {"text", "hi"}});
  ClientRequest request{.method = "DELETE", .url = backend->url("/api/agent/threads/gone")};
  ClientResponse deleted = http_request(request);
  EXPECT_EQ(Json::parse(deleted.body), (Json{{"ok", true}, {"thread_id", "gone"}}));
  EXPECT_TRUE(get_json(*backend, "/api/agent/history?thread_id=gone")["messages"].empty());
  // Status still reports one turn although the history is now empty, so this count does not come
  // from the stored messages.
  EXPECT_EQ(get_json(*backend, "/api/agent/status/gone")["turns"], 1);
  EXPECT_EQ(get_json(*backend, "/api/agent/health")["provider"],
            (Json{{"provider", "anthropic"}, {"model", "claude-opus-4-7"}}));
  Json executors = get_json(*backend, "/api/agent/executors");
  EXPECT_EQ(executors, (Json{{"active", "graph"}, {"available", Json::array({"graph"})}, {"env", nullptr}}));
  ClientResponse prune = post(*backend, "/api/maintenance/prune-checkpoints", Json{{"retain", 0}});
  // Pruning is skipped with the reason "disabled" in this configuration, so retain 0 removes
  // nothing.
  EXPECT_EQ(Json::parse(prune.body)["skipped_reason"], "disabled");
}

}  // namespace
}  // namespace corvantis::testing

namespace corvantis::testing {
namespace {

TEST_F(AgentTurnTest, LongThreadIsSummarisedAndTheNextCallSeesTheSummary) {
  EnvMap env = anthropic_env();
  // The trim limit is so low that three exchanges of over 200 characters each exceed it, which
  // forces a summary before the fourth call.
  env["CORVANTIS_TRIM_MAX_TOKENS"] = "100";
  auto backend = start(env);
  for (int i = 0; i < 3; ++i) {
    provider_.enqueue(FakeReply::text("answer " + std::to_string(i) + " " + std::string(200, 'a')));
    chat(*backend, Json{{"thread_id", "long"}, {"text", "question " + std::to_string(i) + " " + std::string(200, 'q')}});
  }
  // Two replies are queued in order: the first answers the summary call and the second answers the
  // user's turn.
  provider_.enqueue(FakeReply::text("The user asked three questions."));
  provider_.enqueue(FakeReply::text("final"));
  auto events = chat(*backend, Json{{"thread_id", "long"}, {"text", "last"}});

  // Two token and budget pairs: the summary call streams first, then the agent call.
  EXPECT_EQ(shape(events), (std::vector<std::string>{"token", "budget", "token", "budget", "done"}));
  EXPECT_EQ(first(events, "token")->data["node"], "summarize");
  // turns is 4: the three earlier calls plus the summary call.
  EXPECT_EQ(first(events, "budget")->data["turns"], 4) << "the summary call is counted";

  auto requests = provider_.requests();
  // Three earlier calls, the summary and the final call make five requests. Index 3 is the summary
  // and index 4 is the agent call that follows it.
  ASSERT_EQ(requests.size(), 5u);
  const Json& summary_body = requests[3].body;
  // The summary request sends its whole prompt as a single user message.
  ASSERT_EQ(summary_body["messages"].size(), 1u);
  const std::string prompt = summary_body["messages"][0]["content"][0]["text"];
  EXPECT_EQ(prompt.rfind("You are summarizing a developer-agent conversation", 0), 0u);
  // The segment to fold in starts with the oldest human message, question 0.
  EXPECT_NE(prompt.find("New conversation segment to fold in:\nhuman: question 0 "), std::string::npos);
  const Json& next = requests[4].body["messages"];
  EXPECT_EQ(next[0]["role"], "user");
  // The summary is sent as the first user message with a cache mark. The assistant message that
  // follows shows that question 0 itself was not resent.
  EXPECT_EQ(next[0]["content"][0]["text"], "[Conversation summary so far]\nThe user asked three questions.");
  EXPECT_EQ(next[0]["content"][0]["cache_control"], (Json{{"type", "ephemeral"}}));
  EXPECT_EQ(next[1]["role"], "assistant") << "the first question was folded into the summary";

  Json history = get_json(*backend, "/api/agent/history?thread_id=long");
  // 8 stored messages: three question and answer pairs plus "last" and "final". The summary text
  // is not among them.
  EXPECT_EQ(history["messages"].size(), 8u) << "the user's conversation keeps every message";
}

}  // namespace
}  // namespace corvantis::testing

namespace corvantis::testing {
namespace {

// A paused call that is never answered (the user sends a new message instead) is sent to the model
// with a synthetic result, which the provider requires after every tool call.
TEST_F(AgentTurnTest, AnUnansweredCallIsHealedInTheNextRequest) {
  auto backend = start(anthropic_env());
  provider_.enqueue(FakeReply::tools({FakeToolCall{"call_q", "ask_user", R"({"question": "Which DB?"})"}}));
  // ask_user pauses the turn, which still ends with done and leaves call_q without a result.
  EXPECT_EQ(names(chat(*backend, Json{{"thread_id", "orphan"}, {"text", "start"}})).back(), "done");
  provider_.enqueue(FakeReply::text("Moving on."));
  // A new message is sent instead of a resume, so the paused call is never answered.
  EXPECT_EQ(chat(*backend, Json{{"thread_id", "orphan"}, {"text", "never mind"}}).back().name, "done");

  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string sent = requests[1].body["messages"].dump();
  // The Anthropic format refers to the call by tool_use_id. The compact dump has no space after
  // the colon.
  EXPECT_NE(sent.find("\"tool_use_id\":\"call_q\""), std::string::npos) << sent;
  // This synthetic result stands in for the missing answer, so call_q still has a result after it
  // in the request.
  EXPECT_NE(sent.find("[Corvantis: tool call did not complete (prior turn aborted before the tool returned). "
                      "Continue from this point.]"),
            std::string::npos)
      << sent;
}

}  // namespace
}  // namespace corvantis::testing
