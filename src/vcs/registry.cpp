/*
 * Resolves which source-hosting adapter a project gets. get_vcs consults the overrides first.
 * Otherwise build obtains the framework, reads the binding with read_vcs_binding, picks a factory
 * by provider name and calls it with the binding's configuration. A failure anywhere on that path
 * is logged and answered with a fresh NullVcs: no framework, no provider, an unknown provider, or
 * a factory that throws or returns null. The process-wide instance asks framework::get_adapter()
 * for the framework on every build.
 */
#include "corvantis/vcs/registry.h"

#include <exception>

#include "corvantis/core/log.h"
#include "corvantis/core/slug_overrides.h"
#include "corvantis/framework/adapter_registry.h"
#include "corvantis/trackers/redact.h"
#include "corvantis/vcs/azure_repos_adapter.h"
#include "corvantis/vcs/github_adapter.h"
#include "corvantis/vcs/null_vcs.h"

namespace corvantis::vcs {
namespace {

using core::Json;

void log_line(const std::string& slug, const std::string& text) {
  // Every line passes through trackers::scrub against tracker_secrets() before it reaches
  // core::log_line.
  core::log_line(trackers::scrub("[vcs] project '" + slug + "': " + text, trackers::tracker_secrets()));
}

void log_fallback(const std::string& slug, const std::string& why) { log_line(slug, why + "; using no source hosting"); }

}  // namespace

VcsBinding read_vcs_binding(framework::FrameworkAdapter& framework, const std::string& slug) {
  VcsBinding binding;
  Json status;
  try {
    status = framework.get_project_status(slug);
  } catch (...) {
    binding.problem = "source-hosting binding could not be read: " + core::exception_text(std::current_exception());
    return binding;
  }
  // A status that is not an object or lacks `project` is handled like a failed read: no provider,
  // no configuration, and the project's file below is not consulted.
  const Json* project = status.is_object() && status.contains("project") ? &status["project"] : nullptr;
  if (!project || !project->is_object()) {
    binding.problem = "source-hosting binding could not be read: the project status has no project object";
    return binding;
  }
  auto provider = project->find("vcs_provider");
  if (provider != project->end() && provider->is_string()) binding.provider = provider->get<std::string>();
  auto config = project->find("vcs_config");
  if (config != project->end() && !config->is_null()) {
    if (!config->is_string()) {
      binding.problem = "vcs_config ignored: not a JSON text";
    } else if (!config->get_ref<const std::string&>().empty()) {
      Json parsed = core::parse_json_or_discarded(config->get_ref<const std::string&>());
      if (parsed.is_object())
        binding.config = std::move(parsed);
      else
        binding.problem = parsed.is_discarded() ? "vcs_config ignored: not valid JSON" : "vcs_config ignored: not a JSON object";
    }
  }
  // A usable configuration from the status wins outright, and the file is read only without one. A
  // problem from an ignored vcs_config stays set even when the file then supplies a configuration.
  if (binding.config) return binding;
  try {
    Json stored = framework.get_vcs_config(slug);
    if (stored.is_object()) {
      if (auto c = stored.find("config"); c != stored.end() && c->is_object()) binding.config = *c;
      // The file's provider fills in only when the status named none, so the status row's provider
      // is never replaced.
      if (auto p = stored.find("provider"); !binding.provider && p != stored.end() && p->is_string())
        binding.provider = p->get<std::string>();
    }
  } catch (...) {
    // The project's own file is a fallback; the row's binding (or none) stands without it.
  }
  return binding;
}

VcsFactories default_vcs_factories() {
  VcsFactories factories;
  factories.emplace(kProviderGitHub, [](const std::optional<Json>& config) { return std::make_shared<GitHubAdapter>(config); });
  factories.emplace(kProviderAzureRepos,
                    [](const std::optional<Json>& config) { return std::make_shared<AzureReposAdapter>(config); });
  factories.emplace(kProviderGitLab, [](const std::optional<Json>& config) { return std::make_shared<GitLabAdapter>(config); });
  factories.emplace(kProviderBitbucket,
                    [](const std::optional<Json>& config) { return std::make_shared<BitbucketAdapter>(config); });
  factories.emplace(kProviderNone, [](const std::optional<Json>&) { return std::make_shared<NullVcs>(); });
  return factories;
}

VcsRegistry::VcsRegistry(FrameworkSource framework, VcsFactories factories)
    : framework_(std::move(framework)), factories_(std::move(factories)) {}

std::shared_ptr<VcsAdapter> VcsRegistry::get_vcs(const std::string& slug) const {
  // A hit returns the installed adapter itself and skips the framework read entirely.
  if (auto adapter = overrides_.find(slug)) return adapter;
  return build(slug);
}

std::shared_ptr<VcsAdapter> VcsRegistry::build(const std::string& slug) const {
  std::shared_ptr<framework::FrameworkAdapter> framework;
  try {
    framework = framework_ ? framework_() : nullptr;
  } catch (...) {
    log_fallback(slug, "no workflow framework to read the binding from: " + core::exception_text(std::current_exception()));
    return std::make_shared<NullVcs>();
  }
  if (!framework) {
    log_fallback(slug, "no workflow framework to read the binding from");
    return std::make_shared<NullVcs>();
  }
  const VcsBinding binding = read_vcs_binding(*framework, slug);
  // An absent, empty or "none" provider yields a NullVcs without consulting the factories, and any
  // problem is logged as the reason for that fallback.
  if (!binding.provider || binding.provider->empty() || *binding.provider == kProviderNone) {
    if (!binding.problem.empty()) log_fallback(slug, binding.problem);
    return std::make_shared<NullVcs>();
  }
  const std::string& provider = *binding.provider;
  // With a provider present, a problem means only that a configuration was ignored, so it is
  // logged and the adapter is still built, possibly without a configuration.
  if (!binding.problem.empty()) log_line(slug, binding.problem);
  auto factory = factories_.find(provider);
  if (factory == factories_.end()) {
    log_fallback(slug, "no adapter for source-hosting provider '" + provider + "'");
    return std::make_shared<NullVcs>();
  }
  try {
    // A factory that returns null is treated like one that throws: logged, then a NullVcs.
    if (auto adapter = factory->second(binding.config)) return adapter;
    log_fallback(slug, "the " + provider + " adapter could not be built");
  } catch (...) {
    log_fallback(slug, "the " + provider + " adapter could not be built: " + core::exception_text(std::current_exception()));
  }
  return std::make_shared<NullVcs>();
}

void VcsRegistry::set_vcs(const std::optional<std::string>& slug, std::shared_ptr<VcsAdapter> adapter) {
  overrides_.set(slug, std::move(adapter));
}

VcsRegistry& VcsRegistry::shared() {
  // A function-local static, built once on first use. The lambda defers framework::get_adapter()
  // to each build, so a framework registered later is still seen.
  static VcsRegistry registry([] { return framework::get_adapter(); });
  return registry;
}

std::vector<std::string> list_supported_providers() {
  return {std::string(kProviderAzureRepos), std::string(kProviderBitbucket), std::string(kProviderGitHub),
          std::string(kProviderGitLab), std::string(kProviderNone)};
}

std::shared_ptr<VcsAdapter> get_vcs(const std::string& slug) { return VcsRegistry::shared().get_vcs(slug); }

void set_vcs(const std::optional<std::string>& slug, std::shared_ptr<VcsAdapter> adapter) {
  VcsRegistry::shared().set_vcs(slug, std::move(adapter));
}

}  // namespace corvantis::vcs
