// The agent's global model settings: GET/POST /api/agent/settings and the provider shown to the user.
//
// Every setting lives in the process environment. A save stores API keys in the keyring (through the
// framework's secret store) and writes every other changed value to the environment file, which start-up
// hydration reads back; a key goes into that owner-only file only when the keyring refused it. A save
// is validated whole before anything changes, so a refused request changes nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "corvantis/core/json.h"
#include "corvantis/http/router.h"

namespace corvantis::agent {

struct SettingsDeps {
  // Stores a secret in the keyring; throws when the keyring refuses it.
  std::function<void(const std::string& name, const std::string& value)> store_secret;
  // The provider the agent would pick for a project root (none: the global choice), or nullopt.
  std::function<std::optional<std::string>(const std::optional<std::string>& project_root)> effective_provider;
  // The signed-in account's access token, or nullopt.
  std::function<std::optional<std::string>()> access_token;
  // Called after a save so the next turn picks up the new settings.
  std::function<void()> clear_graph_cache;
  std::function<void()> reset_memory_store;
  // The environment file (normally ~/.corvantis/env).
  std::function<std::filesystem::path()> env_file;
};

// {"provider", "model"}: the effective provider without a project and its model variable (or the
// default), else the provider hosted mode would use.
core::Json current_provider(const SettingsDeps& deps);

// The GET answer.
core::Json settings_view(const SettingsDeps& deps);

// Applies a POST body that passed validation; returns the answer. Throws http::HttpError(400) for an
// unsupported provider or a compaction trigger below the provider's minimum, before changing anything.
core::Json save_settings(const SettingsDeps& deps, const core::Json& body);

void register_settings_routes(http::Router& router, SettingsDeps deps);

}  // namespace corvantis::agent
