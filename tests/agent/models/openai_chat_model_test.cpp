/*
 * Checks that OpenAIChatModel turns a ChatRequest into a streaming chat-completions request and
 * turns the streamed reply back into a Message. Each test enqueues one scripted reply on
 * ProviderTest's fake provider and calls the model once. It then inspects both the returned
 * Message and the request the fake recorded. Plain OpenAI and the Azure deployment form are both
 * covered.
 */
#include "corvantis/agent/models/openai_chat_model.h"

#include <gtest/gtest.h>

#include "model_env.h"

namespace corvantis::agent::models {
namespace {

using core::Json;
using testing::FakeReply;

using OpenAIClient = ProviderTest;

TEST_F(OpenAIClient, TextTurnMapsTheFinalUsageChunk) {
  // The assertion below maps the four numbers to input tokens (500), output tokens (12), cache
  // reads (128) and cache creation (0).
  fake.enqueue(FakeReply::text("Hi from gpt", {500, 12, 128, 0}));
  Message message = call(OpenAIChatModel(openai_options("gpt-4o", "sk-o", 8192)));
  EXPECT_EQ(message.content, "Hi from gpt");
  EXPECT_EQ(chunks.size(), 3u);
  EXPECT_EQ(message.usage, (Json{{"input_tokens", 500}, {"output_tokens", 12},
                                  {"input_token_details", {{"cache_read", 128}, {"cache_creation", 0}}}}));
  const auto recorded = fake.requests().at(0);
  EXPECT_EQ(recorded.path, "/v1/chat/completions");
  EXPECT_EQ(recorded.header("authorization"), "Bearer sk-o");
  EXPECT_EQ(recorded.body["stream"], true);
  // include_usage is what makes the usage numbers arrive in a final chunk of the stream.
  EXPECT_EQ(recorded.body["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(recorded.body["max_tokens"], 8192);
}

TEST_F(OpenAIClient, ToolCallDeltasAreJoinedByIndex) {
  // The arguments of each call arrive as deltas tagged with an index. The model must join the
  // pieces per index and parse the joined text as JSON.
  fake.enqueue(FakeReply::tools({{"call_a", "run_shell", R"({"command": "ls -la", "timeout": 30})", 5},
                                 {"call_b", "read_file", R"({"path": "x"})", 2}}));
  Message message = call(OpenAIChatModel(openai_options("gpt-4o", "k", 8192)));
  ASSERT_EQ(message.tool_calls.size(), 2u);
  EXPECT_EQ(message.tool_calls[0].id, "call_a");
  EXPECT_EQ(message.tool_calls[0].args, (Json{{"command", "ls -la"}, {"timeout", 30}}));
  EXPECT_EQ(message.tool_calls[1].name, "read_file");
  EXPECT_EQ(message.tool_calls[1].args, (Json{{"path", "x"}}));
  // A reply made only of tool calls still yields empty content.
  EXPECT_EQ(message.content, "");
}

TEST_F(OpenAIClient, RequestJoinsSystemTextsAndSendsToolsAsFunctions) {
  fake.enqueue(FakeReply::text("ok"));
  ChatRequest request;
  // Both system blocks are flattened into a single system message joined by a blank line, and
  // their cache_control marker is dropped.
  request.system_blocks = {{{"type", "text"}, {"text", "static"}, {"cache_control", {{"type", "ephemeral"}}}},
                           {{"type", "text"}, {"text", "shell"}}};
  // The system Message stays a separate system message after the joined blocks. The ai tool call's
  // args go out as a compact JSON string, and the tool message carries tool_call_id.
  request.messages = {Message::system("summary so far"), Message::human("go"),
                      Message::ai("Running.", {{"c1", "run_shell", {{"command", "ls"}}}}),
                      Message::tool("c1", "run_shell", "a.txt")};
  request.tools = {{"run_shell", "Runs a command", {{"type", "object"}}}};
  request.cache_last_tool = true;  // ignored here
  // forced_tool becomes a function tool_choice that names the tool.
  request.forced_tool = "run_shell";
  call(OpenAIChatModel(openai_options("gpt-4o", "k", 8192)), request);
  const Json body = fake.requests().at(0).body;
  EXPECT_EQ(body["messages"], Json::parse(R"([
    {"role": "system", "content": "static\n\nshell"},
    {"role": "system", "content": "summary so far"},
    {"role": "user", "content": "go"},
    {"role": "assistant", "content": "Running.",
     "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "run_shell", "arguments": "{\"command\":\"ls\"}"}}]},
    {"role": "tool", "tool_call_id": "c1", "content": "a.txt"}
  ])"));
  EXPECT_EQ(body["tools"], Json::parse(R"([{"type": "function", "function": {"name": "run_shell",
                                            "description": "Runs a command", "parameters": {"type": "object"}}}])"));
  EXPECT_EQ(body["tool_choice"], Json::parse(R"({"type": "function", "function": {"name": "run_shell"}})"));
  // No cache marker, whether from the blocks or from cache_last_tool, may appear anywhere in the
  // body.
  EXPECT_EQ(body.dump().find("cache_control"), std::string::npos);
}

TEST_F(OpenAIClient, AzureUsesTheDeploymentUrlAndApiKeyHeader) {
  fake.enqueue(FakeReply::text("ok"));
  // The endpoint's trailing slash must not double up in the path. The space in the deployment name
  // is percent-encoded as %20.
  call(OpenAIChatModel(azure_options(fake.azure_endpoint() + "/", "team east", "2024-10-21", "az-key", 8192)));
  const auto recorded = fake.requests().at(0);
  EXPECT_EQ(recorded.path, "/openai/deployments/team%20east/chat/completions");
  EXPECT_EQ(recorded.query, "api-version=2024-10-21");
  EXPECT_EQ(recorded.header("api-key"), "az-key");
  // Azure authenticates only with the api-key header, so no bearer header is sent.
  EXPECT_EQ(recorded.header("authorization"), "");
}

TEST_F(OpenAIClient, ErrorBodiesBecomeModelErrors) {
  fake.enqueue(FakeReply::error(401, "invalid_request_error", "Incorrect API key provided"));
  try {
    call(OpenAIChatModel(azure_options(fake.azure_endpoint(), "d", "v", "bad", 8192)));
    ADD_FAILURE() << "a 401 must fail";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.status(), 401);
    // The prefix names Azure because the client came from azure_options. After it come the status,
    // the error type and the message.
    EXPECT_STREQ(error.what(), "Azure OpenAI API error 401: invalid_request_error: Incorrect API key provided");
  }
}

TEST_F(OpenAIClient, BaseUrlComesFromTheEnvironment) {
  core::Env::unset("OPENAI_BASE_URL");
  // Without the variable the public endpoint is used. With it, the base's trailing slash is
  // absorbed before chat/completions is appended.
  EXPECT_EQ(openai_options("m", "k", 1).url, "https://api.openai.com/v1/chat/completions");
  core::Env::set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1/");
  EXPECT_EQ(openai_options("m", "k", 1).url, "http://127.0.0.1:9/v1/chat/completions");
}

}  // namespace
}  // namespace corvantis::agent::models
