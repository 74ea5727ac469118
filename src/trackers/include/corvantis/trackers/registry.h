// The tracker registry: the only way the rest of the backend obtains a TrackerAdapter. A project's
// binding (provider name and configuration) lives in the workflow framework's project registry and is
// read on every call, so a change takes effect at once; a new adapter is built each time. Anything
// that keeps a binding from working degrades to a NullTracker, and the reason is logged ("[trackers]
// ..."; never a token or the configuration's content) so a broken binding leaves a trace.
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
#include "corvantis/trackers/tracker_adapter.h"

namespace corvantis::trackers {

// What a project's status says about its tracker.
struct TrackerBinding {
  std::optional<std::string> provider;  // as stored; nullopt when absent or not a string
  std::optional<core::Json> config;     // only a non-empty string holding a JSON object
  // Why the binding could not be read, or why its configuration was ignored; empty when neither.
  std::string problem;
};

// Asks `framework` for the project's status and reads `tracker_provider` and `tracker_config` from its
// `project` object. A failed read or a missing `project` gives neither provider nor configuration.
TrackerBinding read_tracker_binding(framework::FrameworkAdapter& framework, const std::string& slug);

// Builds an adapter from the binding's configuration (nullopt: none). May throw.
using TrackerFactory = std::function<std::shared_ptr<TrackerAdapter>(const std::optional<core::Json>& config)>;
using TrackerFactories = std::map<std::string, TrackerFactory, std::less<>>;
// Where the registry finds the workflow framework; may return null or throw.
using FrameworkSource = std::function<std::shared_ptr<framework::FrameworkAdapter>()>;

// The factories of every provider this build knows, by provider name.
TrackerFactories default_tracker_factories();

class TrackerRegistry {
 public:
  explicit TrackerRegistry(FrameworkSource framework, TrackerFactories factories = default_tracker_factories());
  TrackerRegistry(const TrackerRegistry&) = delete;
  TrackerRegistry& operator=(const TrackerRegistry&) = delete;

  // The slug's override, else the default override, else an adapter built from the project's
  // binding, else a NullTracker. Never throws.
  std::shared_ptr<TrackerAdapter> get_tracker(const std::string& slug) const;

  // Installs `adapter` as the override of `slug`, or with slug nullopt as the default override for
  // every slug without its own. A null adapter removes that override.
  void set_tracker(const std::optional<std::string>& slug, std::shared_ptr<TrackerAdapter> adapter);

  // The process-wide registry, reading bindings through framework::get_adapter().
  static TrackerRegistry& shared();

 private:
  std::shared_ptr<TrackerAdapter> build(const std::string& slug) const;

  FrameworkSource framework_;
  TrackerFactories factories_;
  core::SlugOverrides<TrackerAdapter> overrides_;
};

// The provider names, sorted: "azure-devops", "github-projects", "jira", "linear", "none".
std::vector<std::string> list_supported_providers();

// TrackerRegistry::shared().get_tracker(slug) and .set_tracker(slug, adapter).
std::shared_ptr<TrackerAdapter> get_tracker(const std::string& slug);
void set_tracker(const std::optional<std::string>& slug, std::shared_ptr<TrackerAdapter> adapter);

}  // namespace corvantis::trackers
