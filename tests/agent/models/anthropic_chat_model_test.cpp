/*
 * Checks AnthropicChatModel against a fake Messages API server. The tests cover how streamed text
 * and tool-call pieces are assembled into one message, how usage is mapped, what request body and
 * headers a ChatRequest becomes, and how provider errors and the base URL are handled.
 * ProviderTest supplies the fake server, the call helper and the recorded chunks.
 */
#include "corvantis/agent/models/anthropic_chat_model.h"

#include <gtest/gtest.h>

#include "model_env.h"

namespace corvantis::agent::models {
namespace {

using core::Json;
using testing::FakeReply;

class AnthropicClient : public ProviderTest {
 protected:
  // The positional options are base URL, model, max tokens and API key; compaction stays off
  // unless a token trigger is given.
  AnthropicChatModel client(std::optional<long long> compaction = std::nullopt) {
    AnthropicOptions options{anthropic_base_url(), "claude-sonnet-4-6", 8192, "sk-test"};
    options.compaction_trigger = compaction;
    return AnthropicChatModel(options);
  }
};

TEST_F(AnthropicClient, TextTurnStreamsPiecesAndMapsUsageWithCacheTokens) {
  fake.enqueue(FakeReply::text("Hello there friend", {100, 7, 30, 20}));
  // The mapped input_tokens adds cache reads and writes to the uncached count: 100 + 30 + 20 =
  // 150, while output stays 7.
  Message message = call(client());
  EXPECT_EQ(message.type, MessageType::Ai);
  EXPECT_EQ(message.content, "Hello there friend");
  EXPECT_TRUE(message.tool_calls.empty());
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text, "Hello ");
  EXPECT_EQ(message.usage, (Json{{"input_tokens", 150}, {"output_tokens", 7},
                                  {"input_token_details", {{"cache_read", 30}, {"cache_creation", 20}}}}));
}

TEST_F(AnthropicClient, ToolCallsArriveInPiecesAndEndWithParsedArguments) {
  fake.enqueue(FakeReply::tools({{"toolu_1", "read_file", R"({"path": "src/main.cpp", "limit": 20})", 4},
                                 {"toolu_2", "list_dir", "", 1}},
                                "Let me look."));
  Message message = call(client());
  EXPECT_EQ(message.content, "Let me look.");
  ASSERT_EQ(message.tool_calls.size(), 2u);
  EXPECT_EQ(message.tool_calls[0].id, "toolu_1");
  EXPECT_EQ(message.tool_calls[0].name, "read_file");
  EXPECT_EQ(message.tool_calls[0].args, (Json{{"path", "src/main.cpp"}, {"limit", 20}}));
  EXPECT_EQ(message.tool_calls[1].args, Json::object());  // no argument text at all
  // Concatenating the argument deltas for index 0 rebuilds the exact JSON text. A piece carrying a
  // name marks the start of a call, and two are counted for the two calls.
  std::string args;
  int starts = 0;
  for (const auto& chunk : chunks)
    for (const auto& piece : chunk.tool_call_chunks) {
      if (piece.index == 0) args += piece.args_delta;
      if (piece.name) ++starts;
    }
  EXPECT_EQ(args, R"({"path": "src/main.cpp", "limit": 20})");
  EXPECT_EQ(starts, 2);
}

TEST_F(AnthropicClient, RequestCarriesSystemBlocksCacheMarkersToolsAndConvertedHistory) {
  fake.enqueue(FakeReply::text("ok"));
  ChatRequest request;
  const Json ephemeral = {{"type", "ephemeral"}};
  request.system_blocks = {{{"type", "text"}, {"text", "static"}, {"cache_control", ephemeral}},
                           {{"type", "text"}, {"text", "language"}}};
  Message summary = Message::system(Json::array({{{"type", "text"}, {"text", "summary"}, {"cache_control", ephemeral}}}));
  // The history is converted into alternating roles. The system summary merges with the first
  // human text into one user message, keeping the summary's cache marker. Both tool results and
  // the human text after them merge into another user message. The AI message with empty text
  // becomes only tool_use blocks.
  request.messages = {summary,
                      Message::human("read both"),
                      Message::ai("", {{"c1", "read_file", {{"path", "a"}}}, {"c2", "read_file", {{"path", "b"}}}}),
                      Message::tool("c1", "read_file", "A"),
                      Message::tool("c2", "read_file", "B"),
                      Message::human("[Reply in English.]")};
  // With cache_last_tool set, only the last tool gets a cache marker, and forced_tool becomes a
  // tool_choice naming that tool.
  request.tools = {{"read_file", "Reads a file", {{"type", "object"}}}, {"remember", "Stores a fact", {{"type", "object"}}}};
  request.cache_last_tool = true;
  request.forced_tool = "remember";
  call(client(), request);

  const auto recorded = fake.requests().at(0);
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.path, "/v1/messages");
  EXPECT_EQ(recorded.header("x-api-key"), "sk-test");
  EXPECT_EQ(recorded.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(recorded.header("content-type"), "application/json");
  // Without compaction no beta header is sent, and the key travels only in x-api-key, never in
  // authorization.
  EXPECT_EQ(recorded.header("anthropic-beta"), "");
  EXPECT_EQ(recorded.header("authorization"), "");
  const Json& body = recorded.body;
  EXPECT_EQ(body["model"], "claude-sonnet-4-6");
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["system"], Json(request.system_blocks));
  EXPECT_EQ(body["tool_choice"], (Json{{"type", "tool"}, {"name", "remember"}}));
  EXPECT_FALSE(body["tools"][0].contains("cache_control"));
  EXPECT_EQ(body["tools"][1], (Json{{"name", "remember"}, {"description", "Stores a fact"},
                                    {"input_schema", {{"type", "object"}}}, {"cache_control", ephemeral}}));
  EXPECT_FALSE(body.contains("context_management"));
  const Json expected_messages = Json::parse(R"([
    {"role": "user", "content": [{"type": "text", "text": "summary", "cache_control": {"type": "ephemeral"}},
                                 {"type": "text", "text": "read both"}]},
    {"role": "assistant", "content": [{"type": "tool_use", "id": "c1", "name": "read_file", "input": {"path": "a"}},
                                      {"type": "tool_use", "id": "c2", "name": "read_file", "input": {"path": "b"}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c1", "content": "A"},
                                 {"type": "tool_result", "tool_use_id": "c2", "content": "B"},
                                 {"type": "text", "text": "[Reply in English.]"}]}
  ])");
  EXPECT_EQ(body["messages"], expected_messages);
}

TEST_F(AnthropicClient, CompactionAddsTheBetaHeaderAndContextManagement) {
  fake.enqueue(FakeReply::text("ok"));
  // The compaction trigger passes through as the input_tokens value of a single compact edit,
  // together with the matching beta header.
  call(client(120000));
  const auto recorded = fake.requests().at(0);
  EXPECT_EQ(recorded.header("anthropic-beta"), "compact-2026-01-12");
  EXPECT_EQ(recorded.body["context_management"],
            Json::parse(R"({"edits": [{"type": "compact_20260112", "trigger": {"type": "input_tokens", "value": 120000}}]})"));
}

// A provider error keeps its HTTP status and joins the error type and text into the message.
TEST_F(AnthropicClient, ProviderErrorsCarryStatusAndText) {
  fake.enqueue(FakeReply::error(401, "authentication_error", "invalid x-api-key"));
  try {
    call(client());
    ADD_FAILURE() << "a 401 must fail";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.status(), 401);
    EXPECT_STREQ(error.what(), "Anthropic API error 401: authentication_error: invalid x-api-key");
  }
  EXPECT_EQ(fake.requests().size(), 1u);  // not retried
}

TEST_F(AnthropicClient, BaseUrlComesFromTheEnvironmentWithoutTrailingSlash) {
  // A trailing slash on ANTHROPIC_BASE_URL is stripped; with the variable unset, the public API
  // address is the default.
  core::Env::set("ANTHROPIC_BASE_URL", fake.base_url() + "/");
  EXPECT_EQ(anthropic_base_url(), fake.base_url());
  core::Env::unset("ANTHROPIC_BASE_URL");
  EXPECT_EQ(anthropic_base_url(), "https://api.anthropic.com");
}

}  // namespace
}  // namespace corvantis::agent::models
