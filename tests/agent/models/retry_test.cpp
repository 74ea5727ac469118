// Retries, broken streams and cancellation, for both wire formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "corvantis/agent/models/anthropic_chat_model.h"
#include "corvantis/agent/models/openai_chat_model.h"
#include "model_env.h"

namespace corvantis::agent::models {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

// Every TEST_P runs twice, once per wire format, against the same fake provider and the same
// scripted replies.
class Retries : public ProviderTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A client of the parameter's wire format (true: Anthropic) with short back-off.
  std::unique_ptr<ChatModel> client() {
    // Two retries, so a call makes at most three requests (as
    // GivesUpAfterTwoRetriesWithTheLastError shows). The durations keep the back-off short enough
    // for tests.
    const RetryPolicy fast{2, 20ms, 2000ms};
    if (GetParam()) {
      AnthropicOptions options{fake.anthropic_base_url(), "claude-haiku-4-5", 100, "k"};
      options.retry = fast;
      return std::make_unique<AnthropicChatModel>(options);
    }
    OpenAIOptions options = openai_options("gpt-4o", "k", 100);
    options.retry = fast;
    return std::make_unique<OpenAIChatModel>(options);
  }
  Message run(std::stop_token stop = {}) {
    // Every streamed text piece is appended to received, so tests can compare what the caller saw
    // with the final Message.
    return client()->invoke(one_message(), [&](const MessageChunk& c) { received += c.text; }, stop);
  }
  std::string received;
};

TEST_P(Retries, RetryableStatusesAreRetriedUntilSuccess) {
  fake.enqueue(FakeReply::error(429, "rate_limit_error", "slow down", {{"retry-after-ms", "30"}}));
  // The first error carries a retry-after-ms hint and the second a retry-after hint. Anthropic
  // gets its 529 overload status instead of 503. Both are retried, so the third request succeeds.
  fake.enqueue(GetParam() ? FakeReply::error(529, "overloaded_error", "Overloaded")
                          : FakeReply::error(503, "server_error", "busy", {{"retry-after", "0"}}));
  fake.enqueue(FakeReply::text("finally"));
  EXPECT_EQ(run().content, "finally");
  EXPECT_EQ(received, "finally");
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_P(Retries, GivesUpAfterTwoRetriesWithTheLastError) {
  // Three 500s use up the first attempt plus two retries. The queued text reply is never fetched,
  // and the reported error is the last one, 'boom 2'.
  for (int i = 0; i < 3; ++i) fake.enqueue(FakeReply::error(500, "api_error", "boom " + std::to_string(i)));
  fake.enqueue(FakeReply::text("never"));
  try {
    run();
    ADD_FAILURE() << "must fail";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.status(), 500);
    EXPECT_NE(std::string(error.what()).find("boom 2"), std::string::npos) << error.what();
  }
  // One pending reply is left: the 'never' text that no attempt reached.
  EXPECT_EQ(fake.pending(), 1u);
}

TEST_P(Retries, ConnectionFailuresBeforeAnyAnswerAreRetried) {
  fake.enqueue(FakeReply::disconnect_after(""));  // the stream breaks before any text
  fake.enqueue(FakeReply::text("second try"));
  // A break before any text reached the caller is retried like a connection failure, so the second
  // request answers.
  EXPECT_EQ(run().content, "second try");
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_P(Retries, NothingIsRetriedOnceTextReachedTheCaller) {
  // Once 'partial answer' has gone to the callback, a retry would repeat text the caller already
  // has. So the break surfaces as ModelError after one request.
  fake.enqueue(FakeReply::disconnect_after("partial answer"));
  fake.enqueue(FakeReply::text("must not be used"));
  EXPECT_THROW(run(), ModelError);
  EXPECT_EQ(received, "partial answer");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_P(Retries, StopAbortsAStalledStreamPromptly) {
  // The fake sends 'thinking ' and then holds the connection open for 30s. The call must end long
  // before that.
  fake.enqueue(FakeReply::stall_after("thinking ", 30s));
  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] { return run(stop.get_token()); });
  while (fake.requests().empty()) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);  // let the first piece arrive; stopping earlier must work too
  stop.request_stop();
  // Being ready within 10s shows the stop interrupts the blocked read instead of waiting out the
  // 30s stall. The result is ModelCancelled, not ModelError.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(result.get(), ModelCancelled);
}

TEST_P(Retries, StopDuringBackOffCancels) {
  // A retry-after of 1 second puts the client into back-off after the first request. Stopping
  // during that wait must cancel without sending a second request.
  fake.enqueue(FakeReply::error(429, "rate_limit_error", "later", {{"retry-after", "1"}}));
  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] { return run(stop.get_token()); });
  while (fake.requests().empty()) std::this_thread::sleep_for(5ms);
  stop.request_stop();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(result.get(), ModelCancelled);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_P(Retries, ConcurrentCallsAreServedInParallel) {
  // The default reply answers every request, so the six calls need no queue order. All six share
  // one client, and each must produce its own request.
  fake.set_default_reply(FakeReply::text("same"));
  std::vector<std::future<Message>> calls;
  auto model = client();
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return model->invoke(one_message(), nullptr, {}); }));
  for (auto& call : calls) EXPECT_EQ(call.get().content, "same");
  EXPECT_EQ(fake.requests().size(), 6u);
}

TEST_P(Retries, AStreamWrittenAllAtOnceDeliversEveryToken) {
  // 2000 tokens of 'ab ' at 3 bytes each gives 6000 bytes, written at once. Every event must still
  // be split out and delivered to the callback.
  fake.enqueue(FakeReply::tokens(2000, "ab "));
  Message message = run();
  EXPECT_EQ(message.text().size(), 6000u);
  EXPECT_EQ(received, message.text());
}

// The name generator labels the instances Anthropic and OpenAI instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(WireFormats, Retries, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Anthropic" : "OpenAI"; });

// Answers every stream with 200 and a fixed body, in one piece.
class FixedStream final : public net::Transport {
 public:
  explicit FixedStream(std::string body) : body_(std::move(body)) {}
  // These tests only stream, so send throws to make any other use fail at once.
  net::HttpResponse send(const net::HttpRequest&) override { throw net::TransportError(net::TransportError::Kind::Other, "unused"); }
  net::HttpResponse stream(const net::HttpRequest&, const net::ResponseStartCallback& on_start,
                           const net::BodyChunkCallback& on_chunk) override {
    // calls counts stream attempts, so a test can check that a broken stream was not retried.
    ++calls;
    // A 200 start with an event-stream type means only the body's content can cause the error.
    on_start(200, {{"content-type", "text/event-stream"}});
    on_chunk(body_);
    return net::HttpResponse{200, {}, ""};
  }
  int calls = 0;

 private:
  std::string body_;
};

// One malformed-stream scenario. label names the test instance, anthropic picks which model parses
// it, and body is the whole stream.
struct BrokenStream {
  const char* label;
  bool anthropic;
  std::string body;
  std::string error;  // a part of the ModelError's text
};

class BrokenStreams : public ::testing::TestWithParam<BrokenStream> {};

TEST_P(BrokenStreams, AreRefusedWithAModelErrorAndNotRetried) {
  const BrokenStream& c = GetParam();
  auto transport = std::make_shared<FixedStream>(c.body);
  std::unique_ptr<ChatModel> model;
  // The .invalid host is never contacted, because the injected transport answers instead.
  if (c.anthropic) model = std::make_unique<AnthropicChatModel>(AnthropicOptions{"http://x.invalid", "m", 100, "k"}, transport);
  else model = std::make_unique<OpenAIChatModel>(OpenAIOptions{.url = "http://x.invalid/chat/completions"}, transport);
  try {
    ChatRequest request;
    request.messages = {Message::human("hi")};
    model->invoke(request, nullptr, {});
    FAIL() << "no error";
  } catch (const ModelError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error));
    // The status is 0 because the HTTP exchange itself returned 200; the error comes from the
    // content.
    EXPECT_EQ(e.status(), 0);
  }
  // Exactly one stream call shows the malformed stream was refused without a retry.
  EXPECT_EQ(transport->calls, 1);
}

// These framing pieces are shared by the cases. Each event ends with the blank line that closes
// it.
const std::string kAnthropicStart = "data: {\"type\":\"message_start\",\"message\":{}}\n\n";
const std::string kAnthropicStop = "data: {\"type\":\"message_stop\"}\n\n";
const std::string kOpenAIDone = "data: [DONE]\n\n";

// The cases cover a missing tool id or name, and an index that is no usable integer (1e300, or
// 4294967296, which is 2^32). They also cover text of the wrong type, a non-object choice, and one
// event of 16 * 1024 * 1024 = 16777216 payload bytes after 'data: ', which is over the bound.
INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenStreams,
    ::testing::Values(
        BrokenStream{"AnthropicToolCallWithoutId", true,
                     kAnthropicStart + R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"ls"}})" "\n\n" + kAnthropicStop,
                     "a tool call without an id"},
        BrokenStream{"AnthropicToolCallWithoutName", true,
                     kAnthropicStart + R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1"}})" "\n\n" + kAnthropicStop,
                     "a tool call without a name"},
        BrokenStream{"AnthropicIndexNotAnInteger", true,
                     kAnthropicStart + R"(data: {"type":"content_block_delta","index":1e300,"delta":{"type":"text_delta","text":"a"}})" "\n\n" + kAnthropicStop,
                     "invalid index"},
        BrokenStream{"AnthropicTextOfTheWrongType", true,
                     kAnthropicStart + R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":7}})" "\n\n" + kAnthropicStop,
                     "Anthropic sent a malformed stream event"},
        BrokenStream{"AnthropicEventOverTheBound", true, kAnthropicStart + "data: " + std::string(16 * 1024 * 1024, 'x'),
                     "Anthropic stream refused: an event of the stream is larger than 16777216 bytes"},
        BrokenStream{"OpenAIToolCallWithoutId", false,
                     R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"ls","arguments":"{}"}}]}}]})" "\n\n" + kOpenAIDone,
                     "a tool call without an id"},
        BrokenStream{"OpenAIIndexOutOfRange", false,
                     R"(data: {"choices":[{"delta":{"tool_calls":[{"index":4294967296,"id":"c","function":{"name":"ls"}}]}}]})" "\n\n" + kOpenAIDone,
                     "invalid index"},
        BrokenStream{"OpenAIChoiceNotAnObject", false, "data: {\"choices\":[1]}\n\n" + kOpenAIDone,
                     "OpenAI sent a malformed stream chunk"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvantis::agent::models
