// The Anthropic Messages stream as the chat model reads it: the input is the event-stream body of one
// answer, delivered in fuzzer-chosen pieces through the real client, stream handling and response
// builder. The answer (or its ModelError) must not depend on the split, and must pass the checks of
// model_stream_support.h.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvantis/agent/models/anthropic_chat_model.h"
#include "model_stream_support.h"

namespace {

std::unique_ptr<corvantis::agent::ChatModel> anthropic(std::shared_ptr<corvantis::net::Transport> transport) {
  using namespace corvantis::agent::models;
  AnthropicOptions options{"http://provider.invalid", "claude-sonnet-4-6", 8192, "sk-fuzz"};
  options.retry.max_retries = 0;  // an overloaded_error event must not wait for a retry
  return std::make_unique<AnthropicChatModel>(options, std::move(transport));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvantis::fuzz::check_stream(data, size, anthropic);
  return 0;
}
