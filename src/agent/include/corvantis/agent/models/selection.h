// Model selection: which provider and model a project's agent uses, and the chat-model client for
// it, from the process environment, the project's llm.json override and the account's access token
// (hosted mode through the account service's model proxy when no provider key is configured). Also
// the cheap auxiliary models named by a "provider:model" spec.
//
// Functions read the environment (core::Env) and the project directory at call time and keep no
// state; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvantis/agent/chat_model.h"
#include "corvantis/net/transport.h"

namespace corvantis::agent::models {

inline constexpr std::string_view kDefaultAnthropicModel = "claude-opus-4-7";
inline constexpr std::string_view kDefaultOpenAIModel = "gpt-4o";
inline constexpr std::string_view kDefaultAzureDeployment = "gpt-4o";
inline constexpr std::string_view kDefaultAzureApiVersion = "2024-10-21";
inline constexpr std::string_view kHostedUserAgent = "corvantis-desktop/1.0";
inline constexpr long long kDefaultCompactionTrigger = 100000;
inline constexpr int kMainMaxTokens = 8192;
inline constexpr int kNamedMaxTokens = 1024;

// No model can be built for the project; what() is the message shown to the user.
class ModelSelectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when the name contains claude-opus-4-7, claude-opus-4-6, claude-sonnet-4-6 or claude-mythos.
bool is_compaction_capable(std::string_view model);
// CORVANTIS_ENABLE_COMPACTION is "1", "true" or "yes".
bool compaction_enabled();

// The provider id the project runs on, or nullopt when no provider is configured. An empty root
// means no override file.
std::optional<std::string> effective_provider(const std::string& project_root = "");

struct PickedModel {
  std::shared_ptr<ChatModel> client;
  std::string model;         // the model, or the Azure deployment: priced and shown under this name
  bool compaction = false;   // provider-side compaction is sent with every request
};

// The main chat model for the project. Throws ModelSelectionError when nothing can be built. A null
// transport means the process-wide CurlTransport.
PickedModel pick_model(const std::string& project_root = "", const std::optional<std::string>& access_token = {},
                       std::shared_ptr<net::Transport> transport = nullptr);

// The client for a named model spec ("provider:model"; no colon means Anthropic), or null when the
// provider word is unknown, the model part is empty, or the provider's variables are not set.
std::shared_ptr<ChatModel> build_named_model(std::string_view spec, std::shared_ptr<net::Transport> transport = nullptr);

}  // namespace corvantis::agent::models
