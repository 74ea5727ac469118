/*
 * Streams one Messages API call and rebuilds the assistant message from its server-sent events.
 * The model builds the HTTP request and hands it to run_streamed_call together with the handlers
 * of an AnthropicStream. That stream parses each event into a ResponseBuilder. After the call
 * returns, the stream's message carries the text, the tool calls, any other blocks and the usage.
 * Among its handlers the stream offers a reset of all its state, so an attempt can start again
 * from nothing.
 */
#include "corvantis/agent/models/anthropic_chat_model.h"

#include <map>

#include "corvantis/agent/models/transport_default.h"
#include "corvantis/core/env.h"
#include "response_builder.h"
#include "streamed_call.h"

namespace corvantis::agent::models {
namespace {

using core::Json;

long long integer_or_minus_one(const Json& object, const char* key) {
  auto it = object.find(key);
  // A missing or non-integer key gives -1, which take_usage reads as "no figure", so a real 0
  // still counts.
  return it != object.end() && it->is_number_integer() ? it->get<long long>() : -1;
}

int status_of_error_type(const std::string& type) {
  // Only these three error types get a status; any other type gives 0.
  if (type == "overloaded_error") return 529;
  if (type == "rate_limit_error") return 429;
  if (type == "api_error") return 500;
  return 0;
}

// The event stream of one attempt.
class AnthropicStream {
 public:
  explicit AnthropicStream(const ChunkCallback& on_chunk) : builder_(on_chunk) {}

  StreamHandlers handlers() {
    // Four callbacks for run_streamed_call: a full reset, the event parser, an end check that
    // throws unless message_stop arrived, and whether the builder has already delivered output.
    return {[this] { reset(); }, [this](const net::SseEvent& event) { on_event(event); },
            [this] {
              if (!complete_) throw ModelError(0, "Anthropic stream ended before the message was complete");
            },
            [this] { return builder_.delivered(); }};
  }

  Message message() {
    // Usage is set only when some usage object arrived. The input figure adds cache reads and
    // writes to fresh input: 100 fresh, 900 read and 50 written give 1050.
    if (seen_usage_) builder_.set_usage(usage_figures(input_ + cache_read_ + cache_creation_, output_, cache_read_, cache_creation_));
    return builder_.build();
  }

 private:
  void reset() {
    builder_.reset();
    tool_index_.clear();
    // Clears the token counts, the tool mapping and both flags along with the builder, so nothing
    // from an abandoned attempt survives.
    input_ = output_ = cache_read_ = cache_creation_ = 0;
    seen_usage_ = complete_ = false;
  }

  void take_usage(const Json& usage) {
    if (!usage.is_object()) return;
    seen_usage_ = true;
    auto take = [&](const char* key, long long& into) {
      // A figure overwrites only when it is present and non-negative. A message_delta carrying
      // just output_tokens therefore keeps the input counts taken from message_start.
      if (long long value = integer_or_minus_one(usage, key); value >= 0) into = value;
    };
    take("input_tokens", input_);
    take("output_tokens", output_);
    take("cache_read_input_tokens", cache_read_);
    take("cache_creation_input_tokens", cache_creation_);
  }

  // An event whose fields have the wrong types is refused like an error event.
  void on_event(const net::SseEvent& event) {
    try {
      handle(event);
    } catch (const Json::exception& e) {
      throw ModelError(0, std::string("Anthropic sent a malformed stream event: ") + e.what());
    }
  }

  void handle(const net::SseEvent& event) {
    const Json data = core::parse_json_or_discarded(event.data);
    // Data that is not a JSON object is ignored. The type comes from the payload's own field, else
    // from the SSE event name, and any type not listed below is skipped.
    if (!data.is_object()) return;
    const std::string type = data.value("type", event.event);
    if (type == "message_start") {
      take_usage(data.value("message", Json::object()).value("usage", Json()));
    } else if (type == "content_block_start") {
      block_start(piece_index(data), data.value("content_block", Json::object()));
    } else if (type == "content_block_delta") {
      block_delta(piece_index(data), data.value("delta", Json::object()));
    } else if (type == "message_delta") {
      take_usage(data.value("usage", Json()));
    } else if (type == "message_stop") {
      complete_ = true;
    } else if (type == "error") {
      const Json error = data.value("error", Json::object());
      const std::string kind = error.value("type", "error");
      // An error event ends the attempt with a ModelError whose status comes from the error type;
      // for example, rate_limit_error gives 429.
      throw ModelError(status_of_error_type(kind), "Anthropic API error: " + kind + ": " + error.value("message", ""));
    }
  }

  void block_start(int index, const Json& block) {
    const std::string type = block.value("type", "");
    if (type == "text") {
      builder_.add_text(block.value("text", ""));
    } else if (type == "tool_use") {
      // Tool calls are numbered in arrival order, independent of block index: a text block 0 and
      // tool blocks 1 and 2 become calls 0 and 1.
      const int call = static_cast<int>(tool_index_.size());
      tool_index_[index] = call;
      builder_.add_tool_piece(call, block.value("id", ""), block.value("name", ""), "");
    } else {
      // Any other block type is passed to the builder whole; no deltas are applied to it.
      builder_.add_block(block);
    }
  }

  void block_delta(int index, const Json& delta) {
    const std::string type = delta.value("type", "");
    if (type == "text_delta") {
      builder_.add_text(delta.value("text", ""));
    } else if (type == "input_json_delta") {
      auto it = tool_index_.find(index);
      // JSON fragments for a block that was not opened as tool_use are dropped, as are delta types
      // other than these two.
      if (it != tool_index_.end()) builder_.add_tool_piece(it->second, std::nullopt, std::nullopt, delta.value("partial_json", ""));
    }
  }

  ResponseBuilder builder_;
  std::map<int, int> tool_index_;  // content block index -> tool call index
  long long input_ = 0, output_ = 0, cache_read_ = 0, cache_creation_ = 0;
  bool seen_usage_ = false;
  bool complete_ = false;
};

}  // namespace

std::string anthropic_base_url() {
  // ANTHROPIC_BASE_URL overrides the default, and the trailing slash is stripped just as the
  // constructor does.
  return without_trailing_slash(core::Env::get_or("ANTHROPIC_BASE_URL", kAnthropicDefaultBaseUrl));
}

AnthropicChatModel::AnthropicChatModel(AnthropicOptions options, std::shared_ptr<net::Transport> transport)
    : options_(std::move(options)), transport_(transport_or_default(std::move(transport))) {
  // Stripped so that appending "/v1/messages" never yields a double slash.
  options_.base_url = without_trailing_slash(options_.base_url);
}

net::HttpRequest AnthropicChatModel::http_request(const ChatRequest& request) const {
  net::HttpRequest http;
  http.method = "POST";
  http.url = options_.base_url + "/v1/messages";
  http.timeout = std::chrono::milliseconds(0);
  http.idle_timeout = std::chrono::minutes(3);
  http.json(request_body(request));
  // A bearer token, when set, replaces the API key, so only one of the two auth headers is sent.
  if (!options_.bearer_token.empty()) {
    http.header("Authorization", "Bearer " + options_.bearer_token);
  } else {
    http.header("x-api-key", options_.api_key);
  }
  http.header("anthropic-version", std::string(kAnthropicVersion));
  http.header("Accept", "text/event-stream");
  // Sent exactly when request_body adds context_management, since both test compaction_trigger.
  if (options_.compaction_trigger) http.header("anthropic-beta", std::string(kCompactionBeta));
  if (!options_.user_agent.empty()) http.header("User-Agent", options_.user_agent);
  return http;
}

Message AnthropicChatModel::invoke(const ChatRequest& request, const ChunkCallback& on_chunk, std::stop_token stop) {
  AnthropicStream stream(on_chunk);
  run_streamed_call(*transport_, http_request(request), "Anthropic", options_.retry, stream.handlers(), stop);
  return stream.message();
}

}  // namespace corvantis::agent::models
