// Provider-key hydration at start-up: fills the process environment from the keyring (through the
// framework adapter's secret export lines) and from ~/.corvantis/env, so that keys entered in an
// earlier run are there without re-entry. Precedence for any variable: a non-empty value already in
// the environment, then the keyring, then the environment file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::app {

struct HydrationSources {
  // Shell export lines of the stored secrets ("export NAME='value'"). Throws on failure. Empty
  // function: there is no framework adapter, and the keyring step is skipped silently.
  std::function<std::vector<std::string>()> secrets_export_lines;
  // Every secret name of every catalog provider. Throws on failure. Empty function: only the fixed
  // names are wanted.
  std::function<std::vector<std::string>()> catalog_secret_names;
  // Secrets that MCP servers name through ${NAME} placeholders. Throws on failure. Empty function:
  // none.
  std::function<std::vector<std::string>()> mcp_secret_names;
};

// The names the keyring step loads: the fixed provider keys, the catalog's secret names and the
// secrets MCP servers name.
std::vector<std::string> wanted_secret_names(const HydrationSources& sources);

// One parsed "export NAME=value" line; nullopt when the line does not have that shape.
struct ExportLine {
  std::string name;
  std::string value;  // unquoted
};
std::optional<ExportLine> parse_export_line(std::string_view line);

// Runs both steps, logging the "[hydrate]" lines. `env_file` is normally ~/.corvantis/env.
void hydrate_provider_keys(const HydrationSources& sources, const std::filesystem::path& env_file);

}  // namespace corvantis::app
