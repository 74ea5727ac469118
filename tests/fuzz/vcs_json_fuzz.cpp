// The project's source-hosting file, _bmad-output/vcs.json: the last byte picks the provider the
// project registry names (none, so the file's counts, or one of the known ones), the rest is the
// file. It is read as the adapter reads it (vcs_binding), turned into an adapter by the registry
// (read_vcs_binding, the real adapter classes), and that adapter asked for a pull request over a
// recording transport: the user's token may only go to the service's own address, never to one
// the file names (nothing is confirmed on this machine).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "corvantis/core/env.h"
#include "corvantis/core/json.h"
#include "corvantis/core/trusted_hosts.h"
#include "corvantis/net/transport.h"
#include "corvantis/vcs/azure_repos_adapter.h"
#include "corvantis/vcs/github_adapter.h"
#include "corvantis/vcs/null_vcs.h"
#include "corvantis/vcs/registry.h"
#include "corvantis/vcs/vcs_error.h"
#include "framework/bmad_output.h"
#include "fuzz_support.h"
#include "project_files_support.h"

namespace {

using namespace corvantis;
namespace fs = std::filesystem;
using core::Json;

constexpr const char* kRowProviders[] = {nullptr, "github", "azure-repos", "gitlab", "none"};

// The project registry's row names `row_provider` and no configuration, so the file decides the rest.
class SidecarFramework final : public fuzz::RefusingFramework {
 public:
  const char* row_provider = nullptr;
  std::string sidecar;

  Json get_project_status(const std::string& slug) override {
    Json project{{"slug", slug}};
    if (row_provider) project["vcs_provider"] = row_provider;
    return Json{{"project", project}};
  }
  // BmadAdapter::get_vcs_config without the tool run: the tool's provider and the file's text.
  Json get_vcs_config(const std::string&) override {
    return framework::vcs_binding(row_provider ? Json(row_provider) : Json(), sidecar);
  }

};

// Answers 404 to everything and keeps where each request went.
class RecordingTransport final : public net::Transport {
 public:
  std::vector<std::string> urls;
  net::HttpResponse send(const net::HttpRequest& request) override {
    urls.push_back(request.url);
    return net::HttpResponse{404, {}, R"({"message": "Not Found"})"};
  }
  net::HttpResponse stream(const net::HttpRequest& request, const net::ResponseStartCallback&,
                           const net::BodyChunkCallback&) override {
    return send(request);
  }
};

struct Scene {
  fuzz::ScratchDir home{"vcs"};
  std::shared_ptr<SidecarFramework> framework = std::make_shared<SidecarFramework>();
  RecordingTransport transport;
  std::unique_ptr<vcs::VcsRegistry> registry;

  Scene() {
    core::Env::set("HOME", home.path().string());
    for (const char* name : {"GITHUB_OWNER", "GITHUB_REPO", "CORVANTIS_GITHUB_API_URL", "AZURE_DEVOPS_ORG",
                             "AZURE_DEVOPS_PROJECT", "CORVANTIS_AZURE_DEVOPS_BASE_URL", "USERPROFILE"})
      core::Env::unset(name);
    core::Env::set("GITHUB_TOKEN", "ghp-fuzz");
    core::Env::set("AZURE_DEVOPS_PAT", "pat-fuzz");
    // The registry's own factories, with the transport and sleeper of the test.
    trackers::RestOptions options;
    options.transport = &transport;
    options.sleep = [](std::chrono::milliseconds) {};
    vcs::VcsFactories factories = vcs::default_vcs_factories();
    factories[std::string(vcs::kProviderGitHub)] = [options](const std::optional<Json>& config) {
      return std::make_shared<vcs::GitHubAdapter>(config, options);
    };
    factories[std::string(vcs::kProviderAzureRepos)] = [options](const std::optional<Json>& config) {
      return std::make_shared<vcs::AzureReposAdapter>(config, options);
    };
    registry = std::make_unique<vcs::VcsRegistry>([this] { return framework; }, std::move(factories));
  }
};

Scene& scene() {
  static Scene instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Scene& s = scene();
  s.framework->row_provider = kRowProviders[data[size - 1] % std::size(kRowProviders)];
  s.framework->sidecar.assign(reinterpret_cast<const char*>(data), size - 1);
  s.transport.urls.clear();

  const Json binding = s.framework->get_vcs_config("demo");
  fuzz::require(binding.size() == 2 && binding.contains("provider") && binding.contains("config"),
                "the binding has provider and config");
  fuzz::require(binding["config"].is_null() || binding["config"].is_object(), "the configuration is an object or none");
  fuzz::require(binding["provider"].is_null() || binding["provider"].is_string(), "the provider is a name or none");
  if (s.framework->row_provider) fuzz::require(binding["provider"] == s.framework->row_provider, "the registry's provider wins");

  const vcs::VcsBinding read = vcs::read_vcs_binding(*s.framework, "demo");
  fuzz::require(!read.config || read.config->is_object(), "a read configuration is an object");

  const std::shared_ptr<vcs::VcsAdapter> adapter = s.registry->get_vcs("demo");
  fuzz::require(adapter != nullptr, "the registry always gives an adapter");
  try {
    (void)adapter->get_pr("7");
  } catch (const vcs::VcsError&) {
    // Not configured, refused, or the recorded 404.
  }
  for (const std::string& url : s.transport.urls) {
    const auto origin = core::url_origin(url);
    fuzz::require(origin == "https://api.github.com" || origin == "https://dev.azure.com",
                  "the token goes only to the service's own address");
  }
  if (auto link = adapter->link_to_pr("7"))
    fuzz::require(link->starts_with("https://github.com/") || link->starts_with("https://dev.azure.com/"),
                  "a pull request link stays on the service");
  return 0;
}
