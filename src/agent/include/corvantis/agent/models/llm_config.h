// The per-project LLM override file, <project root>/_bmad-output/llm.json: which provider, model or
// Azure deployment everybody working on the project uses. It holds no secrets; the Azure endpoint may
// be given by reference (endpoint_secret_name names an environment variable).
//
// Reading never fails: a missing, unreadable or invalid file reads as absent. normalize() is the only
// validation. Free functions without shared state; safe from any thread (two concurrent writers never
// share a temporary file; the last rename wins).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvantis/core/json.h"

namespace corvantis::agent::models {

inline constexpr std::string_view kLlmConfigRelativePath = "_bmad-output/llm.json";
inline constexpr int kLlmConfigVersion = 1;
inline constexpr std::array<std::string_view, 3> kSupportedProviders = {"anthropic", "openai", "azure-openai"};

// A payload that normalize() refuses; what() is the message shown to the user.
class LlmConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for one of kSupportedProviders (exact, already normalised text).
bool is_supported_provider(std::string_view provider);

// <project_root>/_bmad-output/llm.json
std::filesystem::path config_path(const std::filesystem::path& project_root);

// The object as stored (not normalised), or nullopt when the root is empty, the file is missing or
// unreadable, not UTF-8, not a JSON object, or its provider (trimmed, lower-cased) is not supported.
std::optional<core::Json> read_config(const std::filesystem::path& project_root);

// The canonical object: version 1, the normalised provider, the known string fields that are neither
// null nor empty (in their fixed order, converted to strings), then every "x_" key unchanged.
// Throws LlmConfigError for an unsupported provider or an azure-openai payload without a deployment.
core::Json normalize(const core::Json& payload);

// Normalises `payload` and atomically replaces the file with it (two-space indent, final newline),
// creating _bmad-output/ when missing. Returns the canonical object. Throws LlmConfigError, or
// std::system_error when the file cannot be written (the old file is then left as it was).
core::Json write_config(const std::filesystem::path& project_root, const core::Json& payload);

// True when a file was deleted; false when there was none or it could not be deleted.
bool clear_config(const std::filesystem::path& project_root);

// The Azure endpoint: the config's "endpoint", else the variable named by "endpoint_secret_name"
// when it holds an http(s) address (any other value is not an endpoint and is never shown), else
// AZURE_OPENAI_ENDPOINT, else nullopt. `config` may be null.
std::optional<std::string> resolve_endpoint(const core::Json& config);

// Why the Azure OpenAI key may not go to the endpoint `config` resolves to, or nullopt when it may.
// The file travels with the repository, so an "endpoint" it writes out must be https (plain http
// only on loopback) and, unless it is AZURE_OPENAI_ENDPOINT's host, confirmed on this machine (saving
// the project's model settings with it confirms it). Addresses from this machine's environment need
// no confirmation.
std::optional<std::string> endpoint_problem(const core::Json& config);

}  // namespace corvantis::agent::models
