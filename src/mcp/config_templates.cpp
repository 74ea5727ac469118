// Templates of the workflow framework and their installation into an mcp-servers.json document.
#include <algorithm>

#include "config_support.h"
#include "corvantis/core/text.h"
#include "corvantis/mcp/config.h"

namespace corvantis::mcp {

using core::Json;

namespace {

// An entry other than the installed one, rebuilt from its normalised view; what the user wrote in
// `description` and `inherit_env` is kept.
Json rebuilt_entry(const std::string& name, const Json& entry) {
  if (!entry.is_object()) return entry;  // refused by the validation, so the file stays as it is
  // Rebuilding through normalise_entry keeps only the fields the loader reads, turns numeric args
  // into text and drops null env and header values. A transport that was only inferred is written
  // out explicitly.
  const McpServerEntry view = normalise_entry(name, entry, "");
  Json out = Json::object();
  if (view.transport) out["transport"] = *view.transport;
  if (view.command) out["command"] = *view.command;
  if (!view.args.empty()) out["args"] = view.args;
  if (view.url) out["url"] = *view.url;
  if (!view.env.empty()) out["env"] = view.env;
  if (!view.headers.empty()) out["headers"] = view.headers;
  if (!view.enabled) out["enabled"] = false;
  for (const char* kept : {"description", "inherit_env"})
    if (auto it = entry.find(kept); it != entry.end()) out[kept] = *it;
  return out;
}

}  // namespace

// Items that are not objects, lack a string name, or have a name that is empty after trimming are
// skipped silently.
std::vector<McpTemplate> normalise_templates(const std::optional<std::vector<Json>>& listed) {
  std::vector<McpTemplate> out;
  if (!listed) return out;
  for (const Json& item : *listed) {
    if (!item.is_object()) continue;
    auto name = item.find("name");
    if (name == item.end() || !name->is_string()) continue;
    McpTemplate entry;
    entry.name = std::string(core::trim(name->get<std::string>()));
    if (entry.name.empty()) continue;
    if (auto d = item.find("description"); d != item.end() && d->is_string()) entry.description = d->get<std::string>();
    if (auto vars = item.find("required_env_vars"); vars != item.end() && vars->is_array())
      for (const Json& var : *vars)
        if (var.is_string()) entry.required_env_vars.push_back(var.get<std::string>());
    // A server value that is not an object leaves entry.server as default-constructed.
    if (auto server = item.find("server"); server != item.end() && server->is_object()) entry.server = *server;
    out.push_back(std::move(entry));
  }
  return out;
}

Json to_json(const McpTemplate& item) {
  return Json{{"name", item.name},
              {"description", item.description},
              {"required_env_vars", item.required_env_vars},
              {"server", item.server}};
}

TemplateInstall prepare_install(const std::vector<McpTemplate>& templates, const std::string& template_name,
                                const std::optional<std::string>& install_as, const std::string& path_name,
                                const std::optional<Json>& overrides) {
  // The slot defaults to path_name when install_as is absent. If the trimmed result is blank, it
  // falls back to the template name below.
  const std::string slot = install_as.value_or(path_name);
  const std::string wanted(core::trim(template_name));
  if (wanted.empty()) throw McpFileError("template_name is required");
  // Names are compared exactly against the trimmed input, so case matters and the first template
  // with that name wins.
  auto found = std::find_if(templates.begin(), templates.end(), [&](const McpTemplate& t) { return t.name == wanted; });
  if (found == templates.end()) throw McpFileError("unknown template '" + wanted + "'");

  TemplateInstall install;
  // chosen points into templates, so the install must not be used after that vector changes or is
  // destroyed.
  install.chosen = &*found;
  install.server = found->server;
  if (overrides) {
    if (!overrides->is_object()) throw McpFileError("overrides must be an object");
    std::vector<std::string> unknown;
    const auto& allowed = allowed_entry_keys();
    // Every key is checked before any is applied, so overrides with one bad key change nothing.
    for (const auto& [key, _] : overrides->items())
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) unknown.push_back(key);
    if (!unknown.empty()) throw McpFileError("overrides contain unknown keys: " + quoted_key_list(unknown));
    // Overrides replace whole values key by key, so an env override replaces the template's env
    // map instead of merging into it.
    for (const auto& [key, value] : overrides->items()) install.server[key] = value;
  }
  // A stdio server gets only an allow-listed environment plus its `env`: a variable the template
  // requires reaches it through a placeholder, which also makes the start-up hydration load its secret.
  if (auto command = install.server.find("command"); command != install.server.end() && command->is_string()) {
    Json& env = install.server["env"];
    if (env.is_null()) env = Json::object();
    // An env that is neither null nor an object is left as it is, and nothing is added to it.
    if (env.is_object())
      for (const std::string& var : found->required_env_vars)
        if (!env.contains(var) && placeholder_names("${" + var + "}").size() == 1) env[var] = "${" + var + "}";
    // An env left empty, including one created just above, is removed so the entry gains no empty
    // key.
    if (env.empty()) install.server.erase("env");
  }
  install.slot = std::string(core::trim(slot));
  if (install.slot.empty()) install.slot = found->name;
  return install;
}

Json install_into(const Json& current, const TemplateInstall& install) {
  Json servers = Json::object();
  const Json existing = server_map(current);
  for (const auto& [name, entry] : existing.items())
    if (name != install.slot) servers[name] = rebuilt_entry(name, entry);
  servers[install.slot] = install.server;
  return Json{{"mcpServers", std::move(servers)}};
}

}  // namespace corvantis::mcp
