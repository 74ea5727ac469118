// The project's model override, _bmad-output/llm.json: any bytes as that file of a temporary project,
// read by the real readers (read_config, normalize, pick_model, summary_model_spec) with every
// provider's key set, so the file alone decides the provider.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvantis/agent/models/llm_config.h"
#include "corvantis/agent/models/selection.h"
#include "corvantis/agent/models/summary_spec.h"
#include "corvantis/core/env.h"
#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "corvantis/core/trusted_hosts.h"
#include "corvantis/net/transport.h"
#include "fuzz_support.h"
#include "project_files_support.h"

namespace {

using namespace corvantis;
using namespace corvantis::agent::models;
namespace fs = std::filesystem;
using core::Json;

constexpr const char* kAzureEndpoint = "https://corp.openai.azure.com";

// Choosing a model never talks to the provider.
class NoNetwork final : public net::Transport {
 public:
  net::HttpResponse send(const net::HttpRequest&) override { fuzz::require(false, "model selection sent a request"); std::abort(); }
  net::HttpResponse stream(const net::HttpRequest&, const net::ResponseStartCallback&, const net::BodyChunkCallback&) override {
    fuzz::require(false, "model selection streamed a request");
    std::abort();
  }
};

// A scratch home and two project roots (the file under test, and one that write_config fills),
// removed when the process ends.
struct Workspace {
  fuzz::ScratchDir scratch{"llm"};
  fs::path project = scratch.path() / "project";
  fs::path rewritten = scratch.path() / "rewritten";
  Workspace() {
    fs::create_directories(rewritten);
    fs::create_directories(scratch.path() / "home");
    core::Env::set("HOME", (scratch.path() / "home").string());
    for (const char* name : {"CORVANTIS_LLM_PROVIDER", "CORVANTIS_ANTHROPIC_MODEL", "CORVANTIS_OPENAI_MODEL",
                             "CORVANTIS_AZURE_OPENAI_DEPLOYMENT", "AZURE_OPENAI_API_VERSION", "CORVANTIS_SUMMARY_MODEL",
                             "CORVANTIS_CONFIG_DIR", "USERPROFILE"})
      core::Env::unset(name);
    core::Env::set("ANTHROPIC_API_KEY", "sk-ant-fuzz");
    core::Env::set("OPENAI_API_KEY", "sk-fuzz");
    core::Env::set("AZURE_OPENAI_API_KEY", "azure-fuzz");
    core::Env::set("AZURE_OPENAI_ENDPOINT", kAzureEndpoint);
  }
};

Workspace& workspace() {
  static Workspace instance;
  return instance;
}

std::string provider_of(const Json& config) {
  const Json& value = config["provider"];
  return core::to_lower(core::trim(value.is_string() ? value.get<std::string>() : core::dump_json(value)));
}

void check_normalised(const Json& source, const Json& config) {
  fuzz::require(config.is_object() && config.begin().key() == "version" && config["version"] == kLlmConfigVersion,
                "the canonical object starts with version 1");
  fuzz::require(config["provider"].is_string() && is_supported_provider(config["provider"].get<std::string>()),
                "the canonical provider is a supported one");
  for (const auto& [key, value] : config.items()) {
    if (key == "version" || key == "provider") continue;
    if (key.starts_with("x_")) {
      fuzz::require(source.contains(key) && source[key] == value, "an x_ key is kept unchanged");
      continue;
    }
    fuzz::require(value.is_string() && !value.get<std::string>().empty(), "a known field is a non-empty string");
  }
  if (config["provider"] == "azure-openai") fuzz::require(config.contains("deployment"), "azure-openai has a deployment");
}

// Where the file names its own endpoint, the Azure key goes only to the environment's host (nothing
// is confirmed in the scratch home).
void check_pick(const std::optional<Json>& config) {
  NoNetwork transport;
  std::shared_ptr<net::Transport> shared(&transport, [](net::Transport*) {});
  try {
    PickedModel picked = pick_model(workspace().project.string(), std::nullopt, shared);
    fuzz::require(picked.client != nullptr, "a picked model has a client");
    fuzz::require(!picked.model.empty() && core::trim(picked.model) == picked.model, "the model name is trimmed and set");
    if (config && provider_of(*config) == "azure-openai") {
      const Json endpoint = config->value("endpoint", Json());
      const std::string text = endpoint.is_string() ? endpoint.get<std::string>() : endpoint.is_null() ? "" : core::dump_json(endpoint);
      if (!text.empty())
        fuzz::require(core::url_origin(text) == core::url_origin(kAzureEndpoint),
                      "the key goes only to a confirmed endpoint");
    }
  } catch (const ModelSelectionError&) {
    // The documented refusal.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Workspace& ws = workspace();
  const std::string bytes(fuzz::as_text(data, size));
  fuzz::write_file(ws.project / kLlmConfigRelativePath, bytes);

  const std::optional<Json> config = read_config(ws.project);
  if (config) {
    fuzz::require(config->is_object(), "a read config is an object");
    fuzz::require(is_supported_provider(provider_of(*config)), "a read config names a supported provider");
  }

  const Json document = core::parse_json_or_discarded(bytes);
  if (document.is_object()) {
    try {
      const Json normalised = normalize(document);
      check_normalised(document, normalised);
      if (core::is_valid_utf8(bytes)) fuzz::require(config.has_value(), "a file that normalises is read");
      const Json written = write_config(ws.rewritten, document);
      fuzz::require(written == normalised, "write_config writes the canonical object");
      const std::optional<Json> reread = read_config(ws.rewritten);
      fuzz::require(reread && core::dump_json(*reread) == core::dump_json(normalised), "the written file reads back as written");
    } catch (const LlmConfigError&) {
      // The documented refusal: an unsupported provider, or azure-openai without a deployment.
      fuzz::require(!config || provider_of(*config) == "azure-openai", "only a supported provider is read");
    }
  }

  check_pick(config);

  const std::optional<std::string> summary = summary_model_spec(ws.project.string());
  if (summary)
    fuzz::require(config && config->value("summary_model", Json()) == *summary, "the summary model comes from the file");
  return 0;
}
