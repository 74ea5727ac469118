/*
 * Streams one chat-completions call to an OpenAI-style endpoint and rebuilds the answer from its
 * chunks. Three option builders fix the URL and auth headers for the direct service, an Azure
 * deployment and a hosted proxy. invoke sends the request with those headers and passes an
 * OpenAIStream's handlers to run_streamed_call. The stream folds each chunk's text, tool-call
 * pieces and usage into a ResponseBuilder, and requires the [DONE] marker before the answer counts
 * as complete.
 */
#include "corvantis/agent/models/openai_chat_model.h"

#include <cctype>

#include "corvantis/agent/models/transport_default.h"
#include "corvantis/core/env.h"
#include "response_builder.h"
#include "streamed_call.h"

namespace corvantis::agent::models {
namespace {

using core::Json;

long long integer_or_zero(const Json& object, const char* key) {
  auto it = object.find(key);
  // Missing or non-integer values count as 0.
  return it != object.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

std::optional<std::string> text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  // Absent or non-string values, null included, give nullopt.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Percent-encodes everything but the unreserved characters, so a name cannot change the URL's shape.
std::string url_component(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Only unreserved characters stay; every other byte becomes %XX, including each byte of a
    // multibyte character. For example, "my dep/1" becomes "my%20dep%2F1".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The chunk stream of one attempt.
class OpenAIStream {
 public:
  OpenAIStream(const ChunkCallback& on_chunk, std::string label) : builder_(on_chunk), label_(std::move(label)) {}

  StreamHandlers handlers() {
    // Handlers in the same shape as the Anthropic stream: a reset of the builder and the done
    // flag, the chunk parser, an end check that needs [DONE], and whether output was delivered.
    return {[this] {
              builder_.reset();
              done_ = false;
            },
            [this](const net::SseEvent& event) { on_event(event); },
            [this] {
              if (!done_) throw ModelError(0, label_ + " stream ended before the answer was complete");
            },
            [this] { return builder_.delivered(); }};
  }

  Message message() const { return builder_.build(); }

 private:
  // A chunk whose fields have the wrong types is refused like an error chunk.
  void on_event(const net::SseEvent& event) {
    try {
      handle(event);
    } catch (const Json::exception& e) {
      throw ModelError(0, label_ + " sent a malformed stream chunk: " + e.what());
    }
  }

  void handle(const net::SseEvent& event) {
    // Only the [DONE] sentinel marks completion. A stream that ends without it fails the end check
    // even if all the content arrived.
    if (event.data == "[DONE]") {
      done_ = true;
      return;
    }
    const Json chunk = core::parse_json_or_discarded(event.data);
    // Data that is not a JSON object is skipped.
    if (!chunk.is_object()) return;
    if (auto error = chunk.find("error"); error != chunk.end() && error->is_object()) {
      // An error object in a chunk ends the attempt with status 0, using a default text when the
      // object has no message.
      throw ModelError(0, label_ + " API error: " + error->value("message", std::string("stream error")));
    }
    // Usage may arrive in any chunk and is set again each time one carries it.
    if (auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) take_usage(*usage);
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array()) return;
    // The deltas of every choice feed the same builder, not only those of the first choice.
    for (const auto& choice : *choices) {
      const Json delta = choice.value("delta", Json::object());
      if (auto text = text_field(delta, "content")) builder_.add_text(*text);
      if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array())
        for (const auto& call : *calls) tool_piece(call);
    }
  }

  void tool_piece(const Json& call) {
    const Json function = call.value("function", Json::object());
    // id and name pass as nullopt when absent or not strings, and absent arguments append an empty
    // fragment.
    builder_.add_tool_piece(piece_index(call), text_field(call, "id"), text_field(function, "name"),
                            text_field(function, "arguments").value_or(""));
  }

  void take_usage(const Json& usage) {
    const long long cached = integer_or_zero(usage.value("prompt_tokens_details", Json::object()), "cached_tokens");
    // Cached prompt tokens come from prompt_tokens_details, while cache creation is always
    // reported as 0.
    builder_.set_usage(
        usage_figures(integer_or_zero(usage, "prompt_tokens"), integer_or_zero(usage, "completion_tokens"), cached, 0));
  }

  ResponseBuilder builder_;
  std::string label_;
  bool done_ = false;
};

}  // namespace

OpenAIOptions openai_options(std::string model, const std::string& api_key, int max_tokens) {
  OpenAIOptions options;
  // OPENAI_BASE_URL overrides the default base; provider and label keep the defaults of
  // OpenAIOptions.
  options.url = without_trailing_slash(core::Env::get_or("OPENAI_BASE_URL", kOpenAIDefaultBaseUrl)) + "/chat/completions";
  options.model = std::move(model);
  options.max_tokens = max_tokens;
  options.headers = {{"Authorization", "Bearer " + api_key}};
  return options;
}

OpenAIOptions azure_options(const std::string& endpoint, std::string deployment, const std::string& api_version,
                            const std::string& api_key, int max_tokens) {
  OpenAIOptions options;
  options.provider = "azure-openai";
  options.label = "Azure OpenAI";
  // Deployment and API version are percent-encoded, so neither can add path segments or query
  // parameters; the deployment also fills the model field.
  options.url = without_trailing_slash(endpoint) + "/openai/deployments/" + url_component(deployment) +
                "/chat/completions?api-version=" + url_component(api_version);
  options.model = std::move(deployment);
  options.max_tokens = max_tokens;
  options.headers = {{"api-key", api_key}};
  return options;
}

OpenAIOptions proxy_options(const std::string& base_url, std::string provider, std::string model,
                            const std::string& access_token, int max_tokens) {
  OpenAIOptions options;
  options.provider = std::move(provider);
  options.label = "Hosted model proxy";
  options.url = without_trailing_slash(base_url) + "/chat/completions";
  options.model = std::move(model);
  options.max_tokens = max_tokens;
  // The proxy takes the access token as a bearer token, under the provider name the caller chose.
  options.headers = {{"Authorization", "Bearer " + access_token}};
  return options;
}

OpenAIChatModel::OpenAIChatModel(OpenAIOptions options, std::shared_ptr<net::Transport> transport)
    : options_(std::move(options)), transport_(transport_or_default(std::move(transport))) {}

Message OpenAIChatModel::invoke(const ChatRequest& request, const ChunkCallback& on_chunk, std::stop_token stop) {
  net::HttpRequest http;
  http.method = "POST";
  http.url = options_.url;
  http.timeout = std::chrono::milliseconds(0);
  http.idle_timeout = std::chrono::minutes(3);
  http.json(request_body(request));
  // Option headers go first, then Accept; each invoke builds a fresh request and a fresh stream.
  for (const auto& [name, value] : options_.headers) http.header(name, value);
  http.header("Accept", "text/event-stream");
  OpenAIStream stream(on_chunk, options_.label);
  run_streamed_call(*transport_, std::move(http), options_.label, options_.retry, stream.handlers(), stop);
  return stream.message();
}

}  // namespace corvantis::agent::models
