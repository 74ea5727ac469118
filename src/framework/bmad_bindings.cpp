// BmadAdapter: the tracker and source-hosting bindings. The tool stores the provider names; the
// source-hosting configuration lives in the project's own sidecar file _bmad-output/vcs.json.
#include <filesystem>

#include "bmad_output.h"
#include "corvantis/core/files.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/framework/phase_table.h"

namespace corvantis::framework {
namespace fs = std::filesystem;

namespace {

// File name of the source-hosting sidecar, kept inside the project's artifact directory.
constexpr const char* kVcsSidecar = "vcs.json";

// An absent or blank provider becomes the literal "none"; any other provider is passed on trimmed.
std::string provider_or_none(const std::optional<std::string>& provider) {
  std::string trimmed(core::trim(provider.value_or("")));
  return trimmed.empty() ? "none" : trimmed;
}

// Null and an empty object count as no configuration, so set_tracker then omits --config. An empty
// array or string still counts as content.
bool has_content(const std::optional<core::Json>& config) {
  return config && !config->is_null() && !(config->is_object() && config->empty());
}

}  // namespace

core::Json BmadAdapter::set_tracker(const std::string& slug, const std::optional<std::string>& provider,
                                    const std::optional<core::Json>& config) {
  const std::string used = provider_or_none(provider);
  // checked_value refuses a slug or provider beginning with '-' before it is placed among the
  // tool's arguments.
  std::vector<std::string> args{"tracker", "set", checked_value("slug", slug), checked_value("provider", used)};
  if (has_content(config)) {
    args.push_back("--config");
    args.push_back(core::dump_json(*config));
  }
  return checked_result(invocation_.run_json(args), core::Json{{"ok", true}, {"provider", used}});
}

core::Json BmadAdapter::get_tracker_config(const std::string& slug) {
  core::Json result = invocation_.run_json({"tracker", "get", checked_value("slug", slug)});
  if (result.is_object()) return result;
  // A non-object reply, including the null that empty tool output gives, is replaced by a null
  // provider and a null config.
  return core::Json{{"provider", nullptr}, {"config", nullptr}};
}

core::Json BmadAdapter::set_vcs(const std::string& slug, const std::optional<std::string>& provider,
                                const std::optional<core::Json>& config) {
  const std::string used = provider_or_none(provider);
  // The binding is stored through the tool first; the sidecar is written only after that call
  // returns.
  checked_result(invocation_.run_json({"vcs", "set", checked_value("slug", slug), checked_value("provider", used)}),
                 core::Json::object());
  // Any supplied config, even an empty object, is written to the sidecar together with the
  // provider. With no config, the sidecar is left as it was.
  if (config) {
    std::optional<std::string> root;
    try {
      root = project_root(slug);
    } catch (const FrameworkError&) {
      // No project root to keep the sidecar in: the binding itself is stored.
    }
    if (root) {
      const core::Json sidecar{{"provider", used}, {"config", *config}};
      // A uniquely named temporary file per writer, so concurrent writers never mix their bytes.
      core::atomic_write(fs::path(*root) / kArtifactDirRel / kVcsSidecar,
                         core::dump_json(sidecar, core::JsonStyle::Indented, true) + "\n");
    }
  }
  // The reply echoes the config, or an empty object when none was supplied.
  return core::Json{{"ok", true}, {"provider", used}, {"config", config ? *config : core::Json::object()}};
}

core::Json BmadAdapter::get_vcs_config(const std::string& slug) {
  core::Json result = invocation_.run_json({"vcs", "get", checked_value("slug", slug)});
  // A non-object reply or a missing "provider" leaves provider null.
  core::Json provider = result.is_object() ? result.value("provider", core::Json()) : core::Json();
  std::optional<std::string> text;
  try {
    text = core::read_file_if_exists(fs::path(project_root(slug)) / kArtifactDirRel / kVcsSidecar);
  } catch (const std::exception&) {
    // An unknown project or an unreadable sidecar leaves what the tool reported.
  }
  return vcs_binding(std::move(provider), text);
}

// The tool's provider wins when it is not null; the sidecar supplies a provider only when the tool
// gave none. config comes only from a sidecar "config" that is an object, so missing or malformed
// sidecar text yields a null config.
core::Json vcs_binding(core::Json provider, const std::optional<std::string>& sidecar_text) {
  core::Json config;
  core::Json sidecar = sidecar_text ? core::parse_json_or_discarded(*sidecar_text) : core::Json();
  if (sidecar.is_object()) {
    if (sidecar.contains("config") && sidecar["config"].is_object()) config = sidecar["config"];
    if (provider.is_null() && sidecar.contains("provider") && sidecar["provider"].is_string())
      provider = sidecar["provider"];
  }
  return core::Json{{"provider", provider}, {"config", config}};
}

}  // namespace corvantis::framework
