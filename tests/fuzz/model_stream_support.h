// Shared by the provider-stream harnesses: a transport that answers 200 with the fuzzer's bytes as the
// event stream, in the pieces the fuzzer chose, and the checks every assembled answer must pass.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/agent/chat_model.h"
#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "corvantis/net/transport.h"
#include "fuzz_support.h"

namespace corvantis::fuzz {

class ScriptedStream final : public net::Transport {
 public:
  explicit ScriptedStream(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}

  net::HttpResponse send(const net::HttpRequest&) override {
    throw net::TransportError(net::TransportError::Kind::Other, "only streams are scripted");
  }
  net::HttpResponse stream(const net::HttpRequest&, const net::ResponseStartCallback& on_start,
                           const net::BodyChunkCallback& on_chunk) override {
    net::HttpResponse response;
    response.status = 200;
    response.headers = {{"content-type", "text/event-stream"}};
    if (!on_start(response.status, response.headers))
      throw net::TransportError(net::TransportError::Kind::Aborted, "aborted");
    for (std::string_view piece : pieces_)
      if (!on_chunk(piece)) throw net::TransportError(net::TransportError::Kind::Aborted, "aborted");
    return response;
  }

 private:
  std::vector<std::string_view> pieces_;
};

// The stream from the start of the input, split where the end of the input says.
struct SplitInput {
  std::string stream;
  std::vector<std::string_view> pieces;

  SplitInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    stream = provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange<std::size_t>(0, provider.remaining_bytes()));
    for (std::string_view rest(stream); !rest.empty();) {
      const std::size_t n =
          provider.remaining_bytes() > 0 ? provider.ConsumeIntegralInRange<std::size_t>(1, 128) : rest.size();
      pieces.push_back(rest.substr(0, std::min(n, rest.size())));
      rest.remove_prefix(std::min(n, rest.size()));
    }
  }
};

// What one call gave: the message in its JSON form, or the ModelError's text.
struct CallOutcome {
  std::string message;
  std::string error;
  bool operator==(const CallOutcome&) const = default;
};

// Runs one call of `model` (made over the scripted transport) and checks the answer. Anything but a
// message or a ModelError escaping is a finding.
template <typename MakeModel>
CallOutcome call_model(const std::vector<std::string_view>& pieces, MakeModel&& make_model) {
  auto transport = std::make_shared<ScriptedStream>(pieces);
  std::unique_ptr<agent::ChatModel> model = make_model(transport);
  agent::ChatRequest request;
  request.messages = {agent::Message::human("hi")};
  std::string streamed_text;
  std::map<int, std::string> streamed_args;
  CallOutcome outcome;
  try {
    const agent::Message message = model->invoke(
        request,
        [&](const agent::MessageChunk& chunk) {
          streamed_text += chunk.text;
          for (const auto& piece : chunk.tool_call_chunks) streamed_args[piece.index] += piece.args_delta;
        },
        {});
    const std::string text = message.text();
    require(core::is_valid_utf8(text), "the answer's text is valid UTF-8");
    require(text == streamed_text, "the answer's text is what was streamed");
    require(message.tool_calls.size() == streamed_args.size(), "one tool call per streamed call index");
    auto args = streamed_args.begin();
    for (const agent::ToolCall& call : message.tool_calls) {
      require(!call.id.empty() && !call.name.empty(), "a tool call has an id and a name");
      require(call.args.is_object(), "a tool call's arguments are an object");
      require(call.args == (args->second.empty() ? core::Json::object() : core::parse_json_or_discarded(args->second)),
              "a tool call's arguments are the pieces streamed for it");
      ++args;
    }
    outcome.message = core::dump_json(agent::to_json(message));
  } catch (const agent::ModelError& error) {
    require(core::is_valid_utf8(error.what()), "an error text is valid UTF-8");
    outcome.error = error.what();
  }
  return outcome;
}

// One input: the answer fed whole and in the input's pieces must come out the same.
template <typename MakeModel>
void check_stream(const std::uint8_t* data, std::size_t size, MakeModel&& make_model) {
  const SplitInput input(data, size);
  const CallOutcome whole = call_model({input.stream}, make_model);
  require(call_model(input.pieces, make_model) == whole, "the answer does not depend on how the stream is split");
}

}  // namespace corvantis::fuzz
