/*
 * Resolves which tracker adapter serves a project. An adapter set with set_tracker wins; otherwise
 * the binding is read from the workflow framework's project status, and the provider name picks a
 * factory. A missing framework, a broken binding, an unknown provider, or a factory that throws or
 * returns null each yield a NullTracker, logged with secrets scrubbed, so callers get an adapter
 * rather than an error from these steps. The process-wide registry from shared() backs the free
 * get_tracker and set_tracker functions.
 */
#include "corvantis/trackers/registry.h"

#include <exception>

#include "corvantis/core/log.h"
#include "corvantis/core/slug_overrides.h"
#include "corvantis/framework/adapter_registry.h"
#include "corvantis/trackers/azure_devops_adapter.h"
#include "corvantis/trackers/github_projects_adapter.h"
#include "corvantis/trackers/null_tracker.h"
#include "corvantis/trackers/redact.h"

namespace corvantis::trackers {
namespace {

using core::Json;

void log_fallback(const std::string& slug, const std::string& why) {
  // Every fallback line goes through scrub with the tracker secrets, because the reason text can
  // carry exception messages from the framework or an adapter.
  core::log_line(scrub("[trackers] project '" + slug + "': " + why + "; using the null tracker", tracker_secrets()));
}

}  // namespace

// A status that can't be read gives a binding with a problem and no provider. The provider stays
// unset when tracker_provider is absent or not a string.
TrackerBinding read_tracker_binding(framework::FrameworkAdapter& framework, const std::string& slug) {
  TrackerBinding binding;
  Json status;
  try {
    status = framework.get_project_status(slug);
  } catch (...) {
    binding.problem = "tracker binding could not be read: " + core::exception_text(std::current_exception());
    return binding;
  }
  // The object check comes first so that contains and operator[] only ever run on an object.
  const Json* project = status.is_object() && status.contains("project") ? &status["project"] : nullptr;
  if (!project || !project->is_object()) {
    binding.problem = "tracker binding could not be read: the project status has no project object";
    return binding;
  }
  auto provider = project->find("tracker_provider");
  if (provider != project->end() && provider->is_string()) binding.provider = provider->get<std::string>();
  auto config = project->find("tracker_config");
  // An absent or null config is normal: the binding keeps its provider and reports no problem.
  if (config == project->end() || config->is_null()) return binding;
  if (!config->is_string()) {
    binding.problem = "tracker_config ignored: not a JSON text";
  } else if (!config->get_ref<const std::string&>().empty()) {
    Json parsed = core::parse_json_or_discarded(config->get_ref<const std::string&>());
    // A config that fails here keeps the provider. The problem is only logged, and the factory
    // runs without a parsed config.
    if (parsed.is_object())
      binding.config = std::move(parsed);
    else
      binding.problem = parsed.is_discarded() ? "tracker_config ignored: not valid JSON"
                                              : "tracker_config ignored: not a JSON object";
  }
  return binding;
}

// The keys are the same five names that list_supported_providers returns; each factory receives
// the binding's optional config.
TrackerFactories default_tracker_factories() {
  TrackerFactories factories;
  factories.emplace(kProviderAzureDevOps, make_azure_devops_tracker);
  factories.emplace(kProviderGitHubProjects, make_github_projects_tracker);
  factories.emplace(kProviderJira, [](const std::optional<Json>& config) { return std::make_shared<JiraAdapter>(config); });
  factories.emplace(kProviderLinear, [](const std::optional<Json>& config) { return std::make_shared<LinearAdapter>(config); });
  factories.emplace(kProviderNone, [](const std::optional<Json>&) { return std::make_shared<NullTracker>(); });
  return factories;
}

// An empty framework source is allowed; build then falls back to the null tracker for every slug
// without an override.
TrackerRegistry::TrackerRegistry(FrameworkSource framework, TrackerFactories factories)
    : framework_(std::move(framework)), factories_(std::move(factories)) {}

// An override for the slug is returned without touching the framework. Otherwise build runs on
// every call, since nothing is cached here.
std::shared_ptr<TrackerAdapter> TrackerRegistry::get_tracker(const std::string& slug) const {
  if (auto adapter = overrides_.find(slug)) return adapter;
  return build(slug);
}

std::shared_ptr<TrackerAdapter> TrackerRegistry::build(const std::string& slug) const {
  std::shared_ptr<framework::FrameworkAdapter> framework;
  try {
    framework = framework_ ? framework_() : nullptr;
  } catch (...) {
    log_fallback(slug, "no workflow framework to read the tracker binding from: " + core::exception_text(std::current_exception()));
    return std::make_shared<NullTracker>();
  }
  if (!framework) {
    log_fallback(slug, "no workflow framework to read the tracker binding from");
    return std::make_shared<NullTracker>();
  }
  const TrackerBinding binding = read_tracker_binding(*framework, slug);
  // A missing, empty or kProviderNone provider means the null tracker.
  if (!binding.provider || binding.provider->empty() || *binding.provider == kProviderNone) {
    // A project that simply has no tracker is not worth a line; one whose binding is broken is.
    if (!binding.problem.empty()) log_fallback(slug, binding.problem);
    return std::make_shared<NullTracker>();
  }
  const std::string& provider = *binding.provider;
  // With a provider present, a config problem is logged but does not stop the build.
  if (!binding.problem.empty())
    core::log_line(scrub("[trackers] project '" + slug + "': " + binding.problem, tracker_secrets()));
  // A name with no registered factory, such as a misspelt provider, falls back to the null
  // tracker.
  auto factory = factories_.find(provider);
  if (factory == factories_.end()) {
    log_fallback(slug, "no adapter for tracker provider '" + provider + "'");
    return std::make_shared<NullTracker>();
  }
  try {
    // A factory that returns null counts as a failure, just like one that throws.
    if (auto adapter = factory->second(binding.config)) return adapter;
    log_fallback(slug, "the " + provider + " adapter could not be built");
  } catch (...) {
    log_fallback(slug, "the " + provider + " adapter could not be built: " + core::exception_text(std::current_exception()));
  }
  return std::make_shared<NullTracker>();
}

void TrackerRegistry::set_tracker(const std::optional<std::string>& slug, std::shared_ptr<TrackerAdapter> adapter) {
  overrides_.set(slug, std::move(adapter));
}

TrackerRegistry& TrackerRegistry::shared() {
  // This function-local static is built once on first use. The framework source it holds calls
  // framework::get_adapter afresh each time build runs.
  static TrackerRegistry registry([] { return framework::get_adapter(); });
  return registry;
}

std::vector<std::string> list_supported_providers() {
  // These are the same names default_tracker_factories registers.
  return {std::string(kProviderAzureDevOps), std::string(kProviderGitHubProjects), std::string(kProviderJira),
          std::string(kProviderLinear), std::string(kProviderNone)};
}

std::shared_ptr<TrackerAdapter> get_tracker(const std::string& slug) { return TrackerRegistry::shared().get_tracker(slug); }

void set_tracker(const std::optional<std::string>& slug, std::shared_ptr<TrackerAdapter> adapter) {
  TrackerRegistry::shared().set_tracker(slug, std::move(adapter));
}

}  // namespace corvantis::trackers
