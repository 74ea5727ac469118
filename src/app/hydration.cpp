/*
 * Fills the process environment with provider keys at start-up from two sources: first the
 * keyring's shell export lines, then an environment file. The keyring step builds a wanted-name
 * list from fixed names plus the catalog and MCP names, parses each export line and sets only
 * wanted names that are not yet set. The file step then sets every entry whose name is still
 * unset. Because both steps skip names already set and the keyring runs first, an existing value
 * beats the keyring, which beats the file. A failing source is logged and the step goes on with
 * what it has.
 */
#include "corvantis/app/hydration.h"

#include <algorithm>

#include "corvantis/core/env.h"
#include "corvantis/core/env_file.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"

namespace corvantis::app {

namespace {

// These names always head the wanted list in this order; catalog and MCP names are appended after
// them.
const char* const kFixedNames[] = {"GITHUB_TOKEN",         "OPENAI_API_KEY",       "ANTHROPIC_API_KEY",
                                   "AZURE_OPENAI_API_KEY", "GOOGLE_CLOUD_PROJECT", "AZURE_OPENAI_ENDPOINT"};

// The same six characters the C-locale whitespace test accepts, checked directly so the result
// never depends on the current locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool valid_name(std::string_view name) {
  // Names must be upper-case letters, digits and underscores and must not start with a digit:
  // "OPENAI_API_KEY" passes, while "", "2FA" and "api_key" fail.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string unquote_export_value(std::string_view raw) {
  // A single-quoted value loses its quotes and each shell escape '\'' becomes one quote, so
  // 'it'\''s' yields it's; a lone quote character (size 1) is returned unchanged.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'')
    return core::replace_all(raw.substr(1, raw.size() - 2), "'\\''", "'");
  // Double quotes are stripped without any escape processing; an unquoted value is kept exactly as
  // given.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') return std::string(raw.substr(1, raw.size() - 2));
  return std::string(raw);
}

std::string join_names(const std::vector<std::string>& names) { return core::join(names, ", "); }

}  // namespace

std::vector<std::string> wanted_secret_names(const HydrationSources& sources) {
  std::vector<std::string> names(std::begin(kFixedNames), std::end(kFixedNames));
  // Invalid or already present names are dropped, so the first occurrence keeps its place in the
  // list.
  auto add = [&names](std::vector<std::string> more) {
    for (auto& name : more)
      if (valid_name(name) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  if (sources.catalog_secret_names) {
    try {
      // The source's names are added only after it returns, so a throwing source contributes
      // nothing, and the other source is still asked.
      add(sources.catalog_secret_names());
    } catch (const std::exception& e) {
      core::log_line(std::string("[hydrate] catalog enumeration failed: ") + e.what());
    }
  }
  if (sources.mcp_secret_names) {
    try {
      add(sources.mcp_secret_names());
    } catch (const std::exception& e) {
      core::log_line(std::string("[hydrate] MCP secret names failed: ") + e.what());
    }
  }
  return names;
}

std::optional<ExportLine> parse_export_line(std::string_view line) {
  line = core::trim(line);
  constexpr std::string_view kExport = "export";
  // The line must start with "export" and then at least one blank, so "exported=1" and "export=1"
  // are rejected. Example: "  export  GITHUB_TOKEN='a'\''b'" gives name GITHUB_TOKEN and value
  // a'b.
  if (line.substr(0, kExport.size()) != kExport) return std::nullopt;
  std::string_view rest = line.substr(kExport.size());
  if (rest.empty() || !is_blank(rest.front())) return std::nullopt;
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  auto eq = rest.find('=');
  // The name is everything before the first '=', so "export A =x" fails because "A " holds a
  // space; "export A=" is accepted with an empty value.
  if (eq == std::string_view::npos || !valid_name(rest.substr(0, eq))) return std::nullopt;
  return ExportLine{std::string(rest.substr(0, eq)), unquote_export_value(rest.substr(eq + 1))};
}

namespace {

void hydrate_from_keyring(const HydrationSources& sources) {
  if (!sources.secrets_export_lines) return;
  const auto wanted = wanted_secret_names(sources);
  std::vector<std::string> lines;
  try {
    // On failure, lines stays empty and the loop below loads nothing.
    lines = sources.secrets_export_lines();
  } catch (const std::exception& e) {
    core::log_line(std::string("[hydrate] secrets export failed: ") + e.what());
  }
  std::vector<std::string> loaded;
  for (const auto& line : lines) {
    auto entry = parse_export_line(line);
    if (!entry || std::find(wanted.begin(), wanted.end(), entry->name) == wanted.end()) continue;
    // A variable that is already set keeps its value; the keyring never overwrites it.
    if (core::Env::is_set(entry->name)) continue;
    core::Env::set(entry->name, entry->value);
    loaded.push_back(entry->name);
  }
  if (!loaded.empty()) core::log_line("[hydrate] loaded from keyring: " + join_names(loaded));
}

void hydrate_from_env_file(const std::filesystem::path& env_file) {
  std::error_code ec;
  // The error_code overload treats an unreadable path like a missing one instead of throwing.
  if (!std::filesystem::exists(env_file, ec)) return;
  std::vector<std::string> loaded;
  try {
    // A throw while reading or setting ends the step: variables set so far stay set, but the
    // summary line below is not written.
    for (auto& entry : core::read_env_file(env_file)) {
      if (core::Env::is_set(entry.name)) continue;
      core::Env::set(entry.name, entry.value);
      loaded.push_back(entry.name);
    }
  } catch (const std::exception& e) {
    core::log_line(std::string("[hydrate] ~/.corvantis/env read failed: ") + e.what());
    return;
  }
  if (!loaded.empty()) core::log_line("[hydrate] loaded from ~/.corvantis/env: " + join_names(loaded));
}

}  // namespace

void hydrate_provider_keys(const HydrationSources& sources, const std::filesystem::path& env_file) {
  // This order gives the keyring precedence over the file, since the file step skips anything the
  // keyring set.
  hydrate_from_keyring(sources);
  hydrate_from_env_file(env_file);
}

}  // namespace corvantis::app
