// The source-hosting registry: the only way the rest of the backend obtains a VcsAdapter. A project's
// binding is read on every call (first the project registry's row, then the project's own
// source-hosting file), so a change takes effect at once; a new adapter is built each time. Anything
// that keeps a binding from working degrades to a NullVcs, and the reason is logged ("[vcs] ...";
// never a token or the configuration's content).
//
// Thread-safe: the override map is guarded by one mutex, held only while it is read or changed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/core/slug_overrides.h"
#include "corvantis/framework/framework_adapter.h"
#include "corvantis/vcs/vcs_adapter.h"

namespace corvantis::vcs {

struct VcsBinding {
  std::optional<std::string> provider;  // nullopt when absent or not a string
  std::optional<core::Json> config;     // a JSON object, or nullopt
  // Why the binding could not be read, or why a configuration was ignored; empty when neither.
  std::string problem;
};

// The project status's `vcs_provider` and `vcs_config` (a non-empty string holding a JSON object).
// Without a configuration there, the framework's per-project source-hosting configuration supplies
// one, and its provider when the status named none; a failure of that second read is ignored. A
// failed status read or a missing `project` object gives neither provider nor configuration.
VcsBinding read_vcs_binding(framework::FrameworkAdapter& framework, const std::string& slug);

// Builds an adapter from the binding's configuration (nullopt: none). May throw.
using VcsFactory = std::function<std::shared_ptr<VcsAdapter>(const std::optional<core::Json>& config)>;
using VcsFactories = std::map<std::string, VcsFactory, std::less<>>;
// Where the registry finds the workflow framework; may return null or throw.
using FrameworkSource = std::function<std::shared_ptr<framework::FrameworkAdapter>()>;

// The factories of every provider this build knows, by provider name.
VcsFactories default_vcs_factories();

class VcsRegistry {
 public:
  explicit VcsRegistry(FrameworkSource framework, VcsFactories factories = default_vcs_factories());
  VcsRegistry(const VcsRegistry&) = delete;
  VcsRegistry& operator=(const VcsRegistry&) = delete;

  // The slug's override, else the default override, else an adapter built from the project's
  // binding, else a NullVcs. Never throws.
  std::shared_ptr<VcsAdapter> get_vcs(const std::string& slug) const;

  // Installs `adapter` as the override of `slug`, or with slug nullopt as the default override for
  // every slug without its own. A null adapter removes that override.
  void set_vcs(const std::optional<std::string>& slug, std::shared_ptr<VcsAdapter> adapter);

  // The process-wide registry, reading bindings through framework::get_adapter().
  static VcsRegistry& shared();

 private:
  std::shared_ptr<VcsAdapter> build(const std::string& slug) const;

  FrameworkSource framework_;
  VcsFactories factories_;
  core::SlugOverrides<VcsAdapter> overrides_;
};

// The provider names, sorted: "azure-repos", "bitbucket", "github", "gitlab", "none".
std::vector<std::string> list_supported_providers();

// VcsRegistry::shared().get_vcs(slug) and .set_vcs(slug, adapter).
std::shared_ptr<VcsAdapter> get_vcs(const std::string& slug);
void set_vcs(const std::optional<std::string>& slug, std::shared_ptr<VcsAdapter> adapter);

}  // namespace corvantis::vcs
