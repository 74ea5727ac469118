// Retries, broken streams and cancellation, for both wire formats.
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

class Retries : public ProviderTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A client of the parameter's wire format (true: Anthropic) with short back-off.
  std::unique_ptr<ChatModel> client() {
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
    return client()->invoke(one_message(), [&](const MessageChunk& c) { received += c.text; }, stop);
  }
  std::string received;
};

TEST_P(Retries, RetryableStatusesAreRetriedUntilSuccess) {
  fake.enqueue(FakeReply::error(429, "rate_limit_error", "slow down", {{"retry-after-ms", "30"}}));
  fake.enqueue(GetParam() ? FakeReply::error(529, "overloaded_error", "Overloaded")
                          : FakeReply::error(503, "server_error", "busy", {{"retry-after", "0"}}));
  fake.enqueue(FakeReply::text("finally"));
  EXPECT_EQ(run().content, "finally");
  EXPECT_EQ(received, "finally");
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_P(Retries, GivesUpAfterTwoRetriesWithTheLastError) {
  for (int i = 0; i < 3; ++i) fake.enqueue(FakeReply::error(500, "api_error", "boom " + std::to_string(i)));
  fake.enqueue(FakeReply::text("never"));
  try {
    run();
    ADD_FAILURE() << "must fail";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.status(), 500);
    EXPECT_NE(std::string(error.what()).find("boom 2"), std::string::npos) << error.what();
  }
  EXPECT_EQ(fake.pending(), 1u);
}

TEST_P(Retries, ConnectionFailuresBeforeAnyAnswerAreRetried) {
  fake.enqueue(FakeReply::disconnect_after(""));  // the stream breaks before any text
  fake.enqueue(FakeReply::text("second try"));
  EXPECT_EQ(run().content, "second try");
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_P(Retries, NothingIsRetriedOnceTextReachedTheCaller) {
  fake.enqueue(FakeReply::disconnect_after("partial answer"));
  fake.enqueue(FakeReply::text("must not be used"));
  EXPECT_THROW(run(), ModelError);
  EXPECT_EQ(received, "partial answer");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_P(Retries, StopAbortsAStalledStreamPromptly) {
  fake.enqueue(FakeReply::stall_after("thinking ", 30s));
  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] { return run(stop.get_token()); });
  while (fake.requests().empty()) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);  // let the first piece arrive; stopping earlier must work too
  stop.request_stop();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(result.get(), ModelCancelled);
}

TEST_P(Retries, StopDuringBackOffCancels) {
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
  fake.set_default_reply(FakeReply::text("same"));
  std::vector<std::future<Message>> calls;
  auto model = client();
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return model->invoke(one_message(), nullptr, {}); }));
  for (auto& call : calls) EXPECT_EQ(call.get().content, "same");
  EXPECT_EQ(fake.requests().size(), 6u);
}

TEST_P(Retries, AStreamWrittenAllAtOnceDeliversEveryToken) {
  fake.enqueue(FakeReply::tokens(2000, "ab "));
  Message message = run();
  EXPECT_EQ(message.text().size(), 6000u);
  EXPECT_EQ(received, message.text());
}

INSTANTIATE_TEST_SUITE_P(WireFormats, Retries, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Anthropic" : "OpenAI"; });

}  // namespace
}  // namespace corvantis::agent::models
