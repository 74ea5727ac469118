// The OpenAI chat-completions stream (also Azure OpenAI and the hosted proxy) as the chat model reads
// it: the input is the event-stream body of one answer, delivered in fuzzer-chosen pieces through the
// real client, stream handling and response builder. The answer (or its ModelError) must not depend on
// the split, and must pass the checks of model_stream_support.h.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvantis/agent/models/openai_chat_model.h"
#include "model_stream_support.h"

namespace {

std::unique_ptr<corvantis::agent::ChatModel> openai(std::shared_ptr<corvantis::net::Transport> transport) {
  using namespace corvantis::agent::models;
  OpenAIOptions options;
  options.url = "http://provider.invalid/v1/chat/completions";
  options.model = "gpt-5";
  options.headers = {{"Authorization", "Bearer sk-fuzz"}};
  options.retry.max_retries = 0;
  return std::make_unique<OpenAIChatModel>(options, std::move(transport));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvantis::fuzz::check_stream(data, size, openai);
  return 0;
}
