// A chat model over the Anthropic Messages API, streaming only: POST {base_url}/v1/messages with
// "stream": true. Used directly (API key) and through the hosted model proxy (bearer token and the
// desktop's user agent).
//
// Request shape: the system blocks go to "system" as given (cache markers kept); messages are
// converted (human -> user, ai -> assistant text and tool_use blocks, tool -> user tool_result
// blocks); system messages found inside the history (a conversation summary) are sent as user text at
// their place, keeping their cache markers, because the Messages API has no system role there;
// consecutive messages of one role are merged into one message, which also puts consecutive tool
// results into one user message.
//
// Thread-safe: invoke() may run on several threads at once; the object is immutable after
// construction and the Transport is shared.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvantis/agent/chat_model.h"
#include "corvantis/agent/models/retry_policy.h"
#include "corvantis/net/transport.h"

namespace corvantis::agent::models {

inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kCompactionBeta = "compact-2026-01-12";

struct AnthropicOptions {
  std::string base_url;      // no trailing "/"; see anthropic_base_url()
  std::string model;
  int max_tokens = 8192;
  std::string api_key;       // sent as x-api-key, unless bearer_token is set
  std::string bearer_token;  // hosted proxy: Authorization: Bearer <token> instead of the key
  std::string user_agent;    // when set, replaces the transport's User-Agent
  // When set, every request enables provider-side compaction with this input-token trigger.
  std::optional<long long> compaction_trigger;
  RetryPolicy retry;
};

// ANTHROPIC_BASE_URL when set, else the public API; without a trailing "/".
std::string anthropic_base_url();

class AnthropicChatModel : public ChatModel {
 public:
  // A null transport means the process-wide CurlTransport.
  explicit AnthropicChatModel(AnthropicOptions options, std::shared_ptr<net::Transport> transport = nullptr);

  std::string provider() const override { return "anthropic"; }
  std::string model() const override { return options_.model; }
  bool speaks_anthropic() const override { return true; }
  const AnthropicOptions& options() const { return options_; }

  Message invoke(const ChatRequest& request, const ChunkCallback& on_chunk, std::stop_token stop) override;

  // The JSON body sent for `request`.
  core::Json request_body(const ChatRequest& request) const;

 private:
  net::HttpRequest http_request(const ChatRequest& request) const;

  AnthropicOptions options_;
  std::shared_ptr<net::Transport> transport_;
};

}  // namespace corvantis::agent::models
