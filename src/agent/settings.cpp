/*
 * Reads and writes the agent's LLM provider settings through GET and POST /settings. A fixed table
 * maps each of three provider ids to its key variable, model variable and default model.
 * settings_view reports the active provider, which keys are present, and the current environment
 * overrides. save_settings validates the body, applies each change to the process environment,
 * collects the entries that belong in the env file and writes them in one upsert. It then clears
 * the graph cache and memory store when those callbacks are given.
 */
#include "corvantis/agent/settings.h"

#include <array>
#include <utility>
#include <vector>

#include "corvantis/core/env.h"
#include "corvantis/core/env_file.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"

namespace corvantis::agent {

using core::Env;
using core::Json;

namespace {

struct ProviderVars {
  const char* id;
  const char* key;
  const char* model;
  const char* default_model;
};

// The first entry is the fallback in current_provider, and table order sets the order of
// supported_providers.
constexpr std::array<ProviderVars, 3> kProviders{{
    {"anthropic", "ANTHROPIC_API_KEY", "CORVANTIS_ANTHROPIC_MODEL", "claude-opus-4-7"},
    {"openai", "OPENAI_API_KEY", "CORVANTIS_OPENAI_MODEL", "gpt-4o"},
    {"azure-openai", "AZURE_OPENAI_API_KEY", "CORVANTIS_AZURE_OPENAI_DEPLOYMENT", "gpt-4o"},
}};

// Applies only to positive values; zero or negative values pass validation and clear the variable.
constexpr long long kMinCompactionTrigger = 50000;

const ProviderVars* find_provider(std::string_view id) {
  for (const ProviderVars& p : kProviders) {
    if (id == p.id) return &p;
  }
  return nullptr;
}

Json provider_ids() {
  Json ids = Json::array();
  for (const ProviderVars& p : kProviders) ids.push_back(p.id);
  return ids;
}

Json env_or_null(const char* name) {
  auto value = Env::raw(name);
  return value && !value->empty() ? Json(*value) : Json(nullptr);
}

bool hosted_mode(const SettingsDeps& deps) {
  // Hosted only when no provider is effective and the access_token callable exists and returns a
  // token; in that case every key is reported as present.
  return !deps.effective_provider(std::nullopt) && deps.access_token && deps.access_token().has_value();
}

std::optional<std::string> text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<long long> int_field(const Json& body, const char* key) {
  auto it = body.find(key);
  // Only JSON integers count; a float such as 50000.5 is treated as absent.
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// Entries for the environment file, in the order the save marks them.
using FileUpdates = std::vector<std::pair<std::string, std::optional<std::string>>>;

void set_marked(FileUpdates& file, const std::string& name, const std::string& value) {
  Env::set(name, value);
  file.emplace_back(name, value);
}

// Null changes nothing; "" removes the variable and writes "NAME="; anything else sets it.
void set_or_clear(FileUpdates& file, const std::string& name, const std::optional<std::string>& value) {
  if (!value) return;
  if (value->empty()) {
    Env::unset(name);
    file.emplace_back(name, "");
  } else {
    set_marked(file, name, *value);
  }
}

// The key goes to the keyring; to the file only when the keyring refused it.
void store_key(const SettingsDeps& deps, FileUpdates& file, const std::string& name, const std::string& value) {
  bool stored = false;
  try {
    deps.store_secret(name, value);
    stored = true;
  } catch (const std::exception& e) {
    core::log_line("[settings] keyring store failed for " + name + ": " + e.what());
  }
  // The key is set in the process environment either way; plaintext goes to the env file only when
  // the keyring threw.
  Env::set(name, value);
  if (!stored) file.emplace_back(name, value);
}

std::optional<std::string> non_positive_clears(const std::optional<long long>& value) {
  if (!value) return std::nullopt;
  // For example: absent leaves the variable unchanged, 0 or -5 give "" (cleared), and 60000 gives
  // "60000".
  return *value <= 0 ? std::string() : std::to_string(*value);
}

}  // namespace

Json current_provider(const SettingsDeps& deps) {
  const ProviderVars* provider = nullptr;
  // An effective id missing from the table falls through to CORVANTIS_LLM_PROVIDER, trimmed and
  // lowercased, so " OpenAI " selects openai and an unknown name selects anthropic.
  if (auto effective = deps.effective_provider(std::nullopt)) provider = find_provider(*effective);
  if (!provider) {
    provider = find_provider(core::to_lower(core::trim(Env::get_or("CORVANTIS_LLM_PROVIDER", "anthropic"))));
    if (!provider) provider = &kProviders[0];
  }
  return Json{{"provider", provider->id}, {"model", Env::get_or(provider->model, provider->default_model)}};
}

Json settings_view(const SettingsDeps& deps) {
  const bool hosted = hosted_mode(deps);
  Json current = current_provider(deps);
  // Not null: current_provider always returns an id from the table.
  const ProviderVars* provider = find_provider(current["provider"].get<std::string>());
  Json keys_present = Json::object();
  for (const ProviderVars& p : kProviders) keys_present[p.id] = hosted || Env::is_set(p.key);
  Json overrides = Json::object();
  for (const char* name : {"CORVANTIS_ANTHROPIC_MODEL", "CORVANTIS_OPENAI_MODEL", "CORVANTIS_AZURE_OPENAI_DEPLOYMENT",
                           "CORVANTIS_SUMMARY_MODEL", "CORVANTIS_EMBEDDINGS_MODEL",
                           "CORVANTIS_COMPACTION_TRIGGER_TOKENS", "CORVANTIS_TRIM_MAX_TOKENS"}) {
    overrides[name] = env_or_null(name);
  }
  return Json{{"provider", current["provider"]},
              {"model", current["model"]},
              {"key_present", hosted || Env::is_set(provider->key)},
              {"keys_present", std::move(keys_present)},
              {"hosted_mode", hosted},
              {"supported_providers", provider_ids()},
              {"models",
               Json{{"main", current["model"]},
                    {"summary", env_or_null("CORVANTIS_SUMMARY_MODEL")},
                    {"embeddings", env_or_null("CORVANTIS_EMBEDDINGS_MODEL")}}},
              {"env_overrides", std::move(overrides)}};
}

Json save_settings(const SettingsDeps& deps, const Json& body) {
  const std::string provider_id = text_field(body, "provider").value_or("");
  const ProviderVars* provider = find_provider(provider_id);
  if (!provider) throw http::HttpError(400, "unsupported provider: " + provider_id);
  const std::optional<long long> compaction = int_field(body, "compaction_trigger_tokens");
  // For example 40000 is rejected, while 0, -1 and 60000 pass. The check runs before any
  // environment change, so a rejected request changes nothing.
  if (compaction && *compaction > 0 && *compaction < kMinCompactionTrigger) {
    throw http::HttpError(400, "compaction_trigger_tokens must be ≥ 50000 per Anthropic API");
  }

  FileUpdates file;
  // `api_key` is stored under the selected provider's key variable; the two named keys below
  // target their own variables whatever the provider.
  if (auto key = text_field(body, "api_key"); key && !key->empty()) store_key(deps, file, provider->key, *key);
  set_marked(file, "CORVANTIS_LLM_PROVIDER", provider->id);
  if (auto model = text_field(body, "model"); model && !model->empty()) set_marked(file, provider->model, *model);
  // `endpoint` applies only to azure-openai. `azure_openai_endpoint` applies for any provider and
  // runs later, so it wins in the environment.
  if (auto endpoint = text_field(body, "endpoint"); endpoint && !endpoint->empty() && provider_id == "azure-openai") {
    set_marked(file, "AZURE_OPENAI_ENDPOINT", *endpoint);
  }
  if (auto key = text_field(body, "openai_api_key"); key && !key->empty()) store_key(deps, file, "OPENAI_API_KEY", *key);
  if (auto key = text_field(body, "azure_openai_api_key"); key && !key->empty()) {
    store_key(deps, file, "AZURE_OPENAI_API_KEY", *key);
  }
  if (auto endpoint = text_field(body, "azure_openai_endpoint"); endpoint && !endpoint->empty()) {
    set_marked(file, "AZURE_OPENAI_ENDPOINT", *endpoint);
  }
  set_or_clear(file, "CORVANTIS_SUMMARY_MODEL", text_field(body, "summary_model"));
  set_or_clear(file, "CORVANTIS_EMBEDDINGS_MODEL", text_field(body, "embeddings_model"));
  set_or_clear(file, "CORVANTIS_LANGUAGE", text_field(body, "language"));
  set_or_clear(file, "CORVANTIS_COMPACTION_TRIGGER_TOKENS", non_positive_clears(compaction));
  set_or_clear(file, "CORVANTIS_TRIM_MAX_TOKENS", non_positive_clears(int_field(body, "trim_max_tokens")));

  // A failed file write is only logged; the environment changes already hold and the response
  // still reports ok.
  try {
    core::upsert_env_file(deps.env_file(), file);
  } catch (const std::exception& e) {
    core::log_line(std::string("[settings] env-file write failed: ") + e.what());
  }
  if (deps.clear_graph_cache) deps.clear_graph_cache();
  if (deps.reset_memory_store) deps.reset_memory_store();
  return Json{{"ok", true}, {"provider", provider->id}};
}

void register_settings_routes(http::Router& router, SettingsDeps deps) {
  // Both handlers share one copy of the dependencies.
  auto shared = std::make_shared<SettingsDeps>(std::move(deps));
  router.add("GET", "/settings", [shared](const http::Request&) { return http::Response::json(settings_view(*shared)); });
  router.add("POST", "/settings", [shared](const http::Request& request) {
    http::Validator validator;
    http::BodyReader reader(request, validator);
    Json body = Json::object();
    // Only the listed fields are copied into the body, and finish() runs before save_settings, so
    // reading fields changes no settings.
    body["provider"] = reader.required_string("provider");
    for (const char* key : {"api_key", "model", "endpoint", "language", "summary_model", "embeddings_model",
                            "openai_api_key", "azure_openai_api_key", "azure_openai_endpoint"}) {
      if (auto value = reader.optional_string(key)) body[key] = *value;
    }
    for (const char* key : {"compaction_trigger_tokens", "trim_max_tokens"}) {
      if (auto value = reader.optional_int(key)) body[key] = *value;
    }
    validator.finish();
    return http::Response::json(save_settings(*shared, body));
  });
}

}  // namespace corvantis::agent
