/*
 * Decides which chat model runs the agent and builds it. effective_provider picks a provider from
 * the project's override file, then CORVANTIS_LLM_PROVIDER, then whichever API key variable is
 * set. pick_model passes that provider to one of the pick_ helpers, together with the file's
 * fields when the file pins the same provider. When no provider resolves, pick_model falls back to
 * the hosted proxy with the access token. build_named_model builds a secondary model from a
 * "provider:model" text using environment variables only, returning null instead of throwing.
 * Compaction is only ever enabled on the direct Anthropic path.
 */
#include "corvantis/agent/models/selection.h"

#include <array>

#include "corvantis/account/account_client.h"
#include "corvantis/agent/models/anthropic_chat_model.h"
#include "corvantis/agent/models/llm_config.h"
#include "corvantis/agent/models/openai_chat_model.h"
#include "corvantis/agent/models/transport_default.h"
#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::agent::models {
namespace {

using core::Env;
using core::Json;

// Raised by pick_model when no provider resolves and the access token is absent or empty.
constexpr const char* kNoProviderMessage =
    "No LLM API key configured and no Corvantis session \xe2\x80\x94 cannot run agent. Set ANTHROPIC_API_KEY / "
    "OPENAI_API_KEY / AZURE_OPENAI_API_KEY, or sign in.";
constexpr const char* kNoAzureEndpointMessage =
    "azure-openai pinned but no endpoint resolvable; set AZURE_OPENAI_ENDPOINT, or set 'endpoint' / "
    "'endpoint_secret_name' in _bmad-output/llm.json.";

// Any name other than the two checked, including an empty or unknown one, maps to the Azure key
// variable.
const char* key_variable(std::string_view provider) {
  if (provider == "anthropic") return "ANTHROPIC_API_KEY";
  if (provider == "openai") return "OPENAI_API_KEY";
  return "AZURE_OPENAI_API_KEY";
}

std::string normalized(std::string_view text) { return core::to_lower(core::trim(text)); }

// The override file's provider when the file pins `provider`: the pinned fields to use, else null.
Json pin_for(const std::optional<Json>& config, std::string_view provider) {
  // Both sides are compared after trimming and lower-casing, so a file saying " Azure-OpenAI "
  // pins "azure-openai".
  if (config && normalized(config->value("provider", "")) == provider) return *config;
  return Json();
}

// A non-empty pinned field as text.
std::optional<std::string> pinned(const Json& pin, const char* key) {
  if (!pin.is_object()) return std::nullopt;
  auto it = pin.find(key);
  if (it == pin.end() || it->is_null()) return std::nullopt;
  // A non-string value is used as its JSON text, so a numeric api_version of 5 becomes "5". An
  // empty string counts as not pinned.
  std::string text = it->is_string() ? it->get<std::string>() : core::dump_json(*it);
  if (text.empty()) return std::nullopt;
  return text;
}

// Pin field, else variable, else default; trimmed, and the default when that leaves nothing.
std::string choose(const Json& pin, const char* key, const char* variable, std::string_view fallback) {
  // A variable that is set but blank trims to nothing and so also yields the fallback; for
  // example, CORVANTIS_OPENAI_MODEL="  " gives the default model.
  std::string value = pinned(pin, key).value_or(Env::get_or(variable, fallback));
  std::string trimmed(core::trim(value));
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

std::string anthropic_model(const Json& pin) { return choose(pin, "model", "CORVANTIS_ANTHROPIC_MODEL", kDefaultAnthropicModel); }
std::string openai_model(const Json& pin) { return choose(pin, "model", "CORVANTIS_OPENAI_MODEL", kDefaultOpenAIModel); }
std::string azure_deployment(const Json& pin) {
  return choose(pin, "deployment", "CORVANTIS_AZURE_OPENAI_DEPLOYMENT", kDefaultAzureDeployment);
}

PickedModel pick_anthropic(const Json& pin, std::shared_ptr<net::Transport> transport) {
  AnthropicOptions options;
  options.base_url = anthropic_base_url();
  options.model = anthropic_model(pin);
  options.max_tokens = kMainMaxTokens;
  options.api_key = Env::get_or("ANTHROPIC_API_KEY", "");
  // Compaction needs both a capable model name and the CORVANTIS_ENABLE_COMPACTION flag. Only then
  // is a trigger read, from CORVANTIS_COMPACTION_TRIGGER_TOKENS or the default.
  const bool compaction = is_compaction_capable(options.model) && compaction_enabled();
  if (compaction) options.compaction_trigger = Env::integer("CORVANTIS_COMPACTION_TRIGGER_TOKENS", kDefaultCompactionTrigger);
  // Copied before options is moved into the model, since the picked result also carries the name.
  std::string model = options.model;
  return {std::make_shared<AnthropicChatModel>(std::move(options), std::move(transport)), model, compaction};
}

PickedModel pick_azure(const Json& pin, std::shared_ptr<net::Transport> transport) {
  const std::string deployment = azure_deployment(pin);
  const std::string version = choose(pin, "api_version", "AZURE_OPENAI_API_VERSION", kDefaultAzureApiVersion);
  // When the file pins Azure, the endpoint comes only from resolve_endpoint on the pin, and
  // AZURE_OPENAI_ENDPOINT is not read here.
  std::optional<std::string> endpoint = pin.is_object() ? resolve_endpoint(pin) : Env::get("AZURE_OPENAI_ENDPOINT");
  if (!endpoint) throw ModelSelectionError(kNoAzureEndpointMessage);
  // Checked after presence, so an endpoint that resolved can still be refused with
  // endpoint_problem's reason.
  if (auto problem = endpoint_problem(pin)) throw ModelSelectionError("azure-openai: " + *problem);
  auto options = azure_options(*endpoint, deployment, version, Env::get_or("AZURE_OPENAI_API_KEY", ""), kMainMaxTokens);
  return {std::make_shared<OpenAIChatModel>(std::move(options), std::move(transport)), deployment, false};
}

PickedModel pick_openai(const Json& pin, std::shared_ptr<net::Transport> transport) {
  const std::string model = openai_model(pin);
  auto options = openai_options(model, Env::get_or("OPENAI_API_KEY", ""), kMainMaxTokens);
  return {std::make_shared<OpenAIChatModel>(std::move(options), std::move(transport)), model, false};
}

// Hosted mode: the account service's model proxy, authorised by the access token. No compaction.
PickedModel pick_hosted(const std::optional<Json>& config, const std::string& token,
                        std::shared_ptr<net::Transport> transport) {
  const std::string base = account::license_base_url();
  // The provider here comes only from the environment and defaults to "anthropic"; an unsupported
  // value also falls back to it. The file's fields apply only when the file pins that same
  // provider.
  std::string provider = normalized(Env::get_or("CORVANTIS_LLM_PROVIDER", "anthropic"));
  if (!is_supported_provider(provider)) provider = "anthropic";
  const Json pin = pin_for(config, provider);
  if (provider == "openai") {
    const std::string model = openai_model(pin);
    auto options = proxy_options(base + "/v1/proxy/openai/v1", provider, model, token, kMainMaxTokens);
    return {std::make_shared<OpenAIChatModel>(std::move(options), std::move(transport)), model, false};
  }
  if (provider == "azure-openai") {
    const std::string deployment = azure_deployment(pin);
    auto options = proxy_options(base + "/v1/proxy/azure/" + deployment, provider, deployment, token, kMainMaxTokens);
    return {std::make_shared<OpenAIChatModel>(std::move(options), std::move(transport)), deployment, false};
  }
  // Anthropic through the proxy uses the account service base URL itself, with the token as bearer
  // and the hosted user agent.
  AnthropicOptions options;
  options.base_url = base;
  options.model = anthropic_model(pin);
  options.max_tokens = kMainMaxTokens;
  options.bearer_token = token;
  options.user_agent = std::string(kHostedUserAgent);
  std::string model = options.model;
  return {std::make_shared<AnthropicChatModel>(std::move(options), std::move(transport)), model, false};
}

}  // namespace

bool is_compaction_capable(std::string_view model) {
  constexpr std::array<std::string_view, 4> kCapable = {"claude-opus-4-7", "claude-opus-4-6", "claude-sonnet-4-6",
                                                         "claude-mythos"};
  // Substring match, so a model name that merely contains a listed name, such as one with a
  // suffix, also counts.
  for (std::string_view name : kCapable)
    if (model.find(name) != std::string_view::npos) return true;
  return false;
}

bool compaction_enabled() { return Env::flag("CORVANTIS_ENABLE_COMPACTION"); }

std::optional<std::string> effective_provider(const std::string& project_root) {
  if (auto config = read_config(project_root)) {
    std::string provider = normalized(config->value("provider", ""));
    // The file's provider wins only when its key variable is set, and for Azure only when
    // resolve_endpoint finds an endpoint in the file.
    if (Env::is_set(key_variable(provider)) && (provider != "azure-openai" || resolve_endpoint(*config)))
      return provider;
  }
  std::string chosen = normalized(Env::get_or("CORVANTIS_LLM_PROVIDER", ""));
  if (is_supported_provider(chosen) && Env::is_set(key_variable(chosen)) &&
      (chosen != "azure-openai" || Env::is_set("AZURE_OPENAI_ENDPOINT")))
    return chosen;
  // Last resort, in fixed order: Anthropic key, then Azure key with endpoint, then OpenAI key. For
  // example, OPENAI_API_KEY plus an Azure key without an endpoint yields "openai".
  if (Env::is_set("ANTHROPIC_API_KEY")) return "anthropic";
  if (Env::is_set("AZURE_OPENAI_API_KEY") && Env::is_set("AZURE_OPENAI_ENDPOINT")) return "azure-openai";
  if (Env::is_set("OPENAI_API_KEY")) return "openai";
  return std::nullopt;
}

PickedModel pick_model(const std::string& project_root, const std::optional<std::string>& access_token,
                       std::shared_ptr<net::Transport> transport) {
  const std::optional<Json> config = read_config(project_root);
  const std::optional<std::string> provider = effective_provider(project_root);
  if (!provider) {
    // An empty token counts as none, so it gives the configuration error rather than a hosted
    // call.
    if (!access_token || access_token->empty()) throw ModelSelectionError(kNoProviderMessage);
    return pick_hosted(config, *access_token, std::move(transport));
  }
  const Json pin = pin_for(config, *provider);
  if (*provider == "anthropic") return pick_anthropic(pin, std::move(transport));
  if (*provider == "azure-openai") return pick_azure(pin, std::move(transport));
  return pick_openai(pin, std::move(transport));
}

std::shared_ptr<ChatModel> build_named_model(std::string_view spec, std::shared_ptr<net::Transport> transport) {
  const auto colon = spec.find(':');
  // Without a colon the whole spec is an Anthropic model name. "OAI: gpt-x" means OpenAI model
  // "gpt-x" after lower-casing and trimming, while plain "gpt-x" means Anthropic model "gpt-x".
  const std::string word = colon == std::string_view::npos ? "anthropic" : normalized(spec.substr(0, colon));
  const std::string model(core::trim(colon == std::string_view::npos ? spec : spec.substr(colon + 1)));
  // Returns null, not an error, for an empty model, a missing key or endpoint, or an unknown
  // provider word.
  if (model.empty()) return nullptr;
  if (word == "anthropic") {
    auto key = Env::get("ANTHROPIC_API_KEY");
    if (!key) return nullptr;
    AnthropicOptions options{anthropic_base_url(), model, kNamedMaxTokens, *key};
    return std::make_shared<AnthropicChatModel>(std::move(options), std::move(transport));
  }
  if (word == "openai" || word == "oai") {
    auto key = Env::get("OPENAI_API_KEY");
    if (!key) return nullptr;
    // Named models use kNamedMaxTokens and ignore the override file, unlike pick_model.
    return std::make_shared<OpenAIChatModel>(openai_options(model, *key, kNamedMaxTokens), std::move(transport));
  }
  if (word == "azure" || word == "azure-openai") {
    auto key = Env::get("AZURE_OPENAI_API_KEY");
    auto endpoint = Env::get("AZURE_OPENAI_ENDPOINT");
    if (!key || !endpoint) return nullptr;
    const std::string version = Env::get_or("AZURE_OPENAI_API_VERSION", kDefaultAzureApiVersion);
    return std::make_shared<OpenAIChatModel>(azure_options(*endpoint, model, version, *key, kNamedMaxTokens),
                                             std::move(transport));
  }
  return nullptr;
}

}  // namespace corvantis::agent::models
