// The credential and integration views: which secret names the backend has stored (in the framework's
// secret store or in ~/.corvantis/env) and which tracker and source-hosting providers they switch on.
// Only names travel: a stored value is never read beyond telling whether it is empty.
#include <algorithm>
#include <filesystem>
#include <memory>

#include "corvantis/connections/catalog.h"
#include "corvantis/connections/routes.h"
#include "corvantis/core/env_file.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/framework_error.h"
#include "corvantis/http/response.h"

namespace corvantis::connections {
namespace {

using core::Json;

// Shown whether or not a provider of the catalog names them: the model keys and the GitHub token.
const char* const kAlwaysVisibleCredentials[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "AZURE_OPENAI_API_KEY",
                                                 "AZURE_OPENAI_ENDPOINT", "GITHUB_TOKEN"};

bool credentials_contain(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Names given a non-empty value in the environment file. A missing or unreadable file (or anything but
// a regular file, which could block the read) gives none.
std::vector<std::string> env_file_names(const std::filesystem::path& path) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return names;
  try {
    for (const core::EnvEntry& entry : core::read_env_file(path))
      if (!entry.value.empty()) names.push_back(entry.name);
  } catch (const std::exception&) {
    names.clear();
  }
  return names;
}

// The keyring's names as the adapter lists them, then the environment file's, without duplicates.
std::vector<std::string> stored_names(framework::FrameworkAdapter& adapter) {
  std::vector<std::string> keyring;
  try {
    keyring = adapter.secrets_list();
  } catch (const framework::FrameworkError& e) {
    throw framework::to_http_error(e);
  }
  std::vector<std::string> names;
  for (auto& name : keyring)
    if (!credentials_contain(names, name)) names.push_back(std::move(name));
  for (auto& name : env_file_names(core::corvantis_home() / "env"))
    if (!credentials_contain(names, name)) names.push_back(std::move(name));
  return names;
}

struct CredentialEntry {
  std::string name;
  std::string label;
  std::string kind = "password";
  bool required = false;
  Json scopes_hint;  // null when the first secret of the name has none
  Json providers = Json::array();
  bool visible = false;
};

// One entry per secret name of the catalog, in the order the names first appear over the kinds.
std::vector<CredentialEntry> index_catalog_secrets() {
  std::vector<CredentialEntry> entries;
  const Json all = catalog();
  for (const char* kind : {"tracker", "vcs", "llm"}) {
    for (const Json& provider : all[kind]) {
      const bool stub = provider.value("stub", false);
      for (const Json& secret : provider["secrets"]) {
        const std::string name = secret["name"];
        auto it = std::find_if(entries.begin(), entries.end(), [&](const CredentialEntry& e) { return e.name == name; });
        if (it == entries.end()) {
          CredentialEntry entry{name, secret.value("label", name), secret.value("kind", "password")};
          entry.scopes_hint = secret.value("scopes_hint", Json());
          it = entries.insert(entries.end(), std::move(entry));
        }
        it->providers.push_back(
            Json{{"kind", kind}, {"id", provider["id"]}, {"display_name", provider.value("display_name", provider["id"])}});
        if (secret.value("required", true) && !stub) it->required = true;
        if (!stub || std::string_view(kind) == "llm") it->visible = true;
      }
    }
  }
  return entries;
}

// Rows that need the user's attention first (required and missing), then the stored ones, then the rest.
int credential_group(const Json& row) {
  if (row["required"] == true && row["stored"] == false) return 0;
  return row["stored"] == true ? 1 : 2;
}

Json credential_rows(const std::vector<std::string>& stored) {
  std::vector<CredentialEntry> entries = index_catalog_secrets();
  for (const char* name : kAlwaysVisibleCredentials) {
    auto known = std::find_if(entries.begin(), entries.end(), [&](const CredentialEntry& e) { return e.name == name; });
    if (known != entries.end()) {
      known->visible = true;
    } else {
      CredentialEntry entry{name, name};
      entry.required = true;
      entry.visible = true;
      entries.push_back(std::move(entry));
    }
  }
  std::vector<Json> rows;
  for (CredentialEntry& entry : entries) {
    if (!entry.visible) continue;
    rows.push_back(Json{{"name", entry.name},
                        {"label", entry.label},
                        {"kind", entry.kind},
                        {"required", entry.required},
                        {"scopes_hint", entry.scopes_hint},
                        {"stored", credentials_contain(stored, entry.name)},
                        {"providers", std::move(entry.providers)}});
  }
  std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const int ga = credential_group(a), gb = credential_group(b);
    if (ga != gb) return ga < gb;
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  return Json(rows);
}

Json integration_row(const std::string& kind, const Json& provider, const std::vector<std::string>& stored) {
  Json secrets = Json::array();
  std::vector<std::string> required;
  for (const Json& secret : provider.value("secrets", Json::array())) {
    Json row = secret;
    const std::string name = secret["name"];
    row["stored"] = credentials_contain(stored, name);
    if (secret.value("required", true)) required.push_back(name);
    secrets.push_back(std::move(row));
  }
  const bool connected = !required.empty() && std::all_of(required.begin(), required.end(), [&](const std::string& name) {
    return credentials_contain(stored, name);
  });
  return Json{{"id", provider["id"]},
              {"kind", kind},
              {"display_name", provider.value("display_name", provider["id"])},
              {"description", provider.value("description", "")},
              {"stub", provider.value("stub", false)},
              {"secrets", std::move(secrets)},
              {"config_fields", provider.value("config_fields", Json::array())},
              {"connected", connected},
              {"required_secret_names", required}};
}

// Configurable providers first, connected ones ahead of the others, then by name (case ignored). The
// "none" choices belong to the project settings' lists, not here.
Json integration_rows(const std::vector<std::string>& stored) {
  std::vector<Json> rows;
  for (const char* kind : {"tracker", "vcs"})
    for (const Json& provider : list_providers(kind))
      if (provider["id"] != "none") rows.push_back(integration_row(kind, provider, stored));
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    if (a["stub"] != b["stub"]) return a["stub"] == false;
    if (a["connected"] != b["connected"]) return a["connected"] == true;
    return core::to_lower(a["display_name"].get<std::string>()) < core::to_lower(b["display_name"].get<std::string>());
  });
  return Json(rows);
}

std::shared_ptr<framework::FrameworkAdapter> credentials_adapter(const ConnectionsDeps& deps) {
  auto adapter = deps.framework ? deps.framework() : nullptr;
  if (!adapter) throw std::runtime_error("no workflow framework is available");
  return adapter;
}

}  // namespace

void register_credential_routes(http::Router& router, const ConnectionsDeps& deps) {
  auto shared = std::make_shared<ConnectionsDeps>(deps);
  router.get("/credentials", [shared](const http::Request&) {
    const std::vector<std::string> stored = stored_names(*credentials_adapter(*shared));
    return http::Response::json(Json{{"credentials", credential_rows(stored)}, {"stored_names", stored}});
  });
  router.get("/integrations", [shared](const http::Request&) {
    const std::vector<std::string> stored = stored_names(*credentials_adapter(*shared));
    return http::Response::json(Json{{"integrations", integration_rows(stored)}});
  });
}

}  // namespace corvantis::connections
