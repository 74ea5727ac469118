// A chat model over the OpenAI chat-completions wire format, streaming only, with the final usage
// chunk requested (stream_options.include_usage). The same client serves OpenAI itself, Azure OpenAI
// (deployment URL with api-version, api-key header) and the hosted proxy (OpenAI-compatible URL with a
// bearer token); the options builders below make each.
//
// Request shape: the system blocks' texts joined by blank lines as one system message (no cache
// markers); assistant tool calls as function calls with JSON-text arguments; tool results as "tool"
// messages; tools as functions; a forced tool as tool_choice {"type": "function", ...}. The output
// limit is sent as "max_tokens", which every Azure API version and the gpt-4o family accept
// (reasoning models, which want "max_completion_tokens", are not among the models offered).
//
// Thread-safe: invoke() may run on several threads at once; the object is immutable after
// construction and the Transport is shared.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/agent/chat_model.h"
#include "corvantis/agent/models/retry_policy.h"
#include "corvantis/net/transport.h"

namespace corvantis::agent::models {

inline constexpr std::string_view kOpenAIDefaultBaseUrl = "https://api.openai.com/v1";

struct OpenAIOptions {
  std::string provider = "openai";  // what provider() answers
  std::string label = "OpenAI";     // names the service in error messages
  std::string url;                  // the full chat-completions URL
  std::string model;                // sent as "model"; the deployment for Azure
  int max_tokens = 8192;
  std::vector<std::pair<std::string, std::string>> headers;  // authentication
  RetryPolicy retry;
};

// {OPENAI_BASE_URL, else the public API}/chat/completions with Authorization: Bearer <api_key>.
OpenAIOptions openai_options(std::string model, const std::string& api_key, int max_tokens);
// {endpoint}/openai/deployments/{deployment}/chat/completions?api-version={version}, header api-key.
OpenAIOptions azure_options(const std::string& endpoint, std::string deployment, const std::string& api_version,
                            const std::string& api_key, int max_tokens);
// {base_url}/chat/completions with Authorization: Bearer <access_token>; `provider` is the hosted
// provider id the client answers with.
OpenAIOptions proxy_options(const std::string& base_url, std::string provider, std::string model,
                            const std::string& access_token, int max_tokens);

class OpenAIChatModel : public ChatModel {
 public:
  // A null transport means the process-wide CurlTransport.
  explicit OpenAIChatModel(OpenAIOptions options, std::shared_ptr<net::Transport> transport = nullptr);

  std::string provider() const override { return options_.provider; }
  std::string model() const override { return options_.model; }
  bool speaks_anthropic() const override { return false; }
  const OpenAIOptions& options() const { return options_; }

  Message invoke(const ChatRequest& request, const ChunkCallback& on_chunk, std::stop_token stop) override;

  // The JSON body sent for `request`.
  core::Json request_body(const ChatRequest& request) const;

 private:
  OpenAIOptions options_;
  std::shared_ptr<net::Transport> transport_;
};

}  // namespace corvantis::agent::models
