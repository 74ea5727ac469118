// A project bound to "azure-repos" gets a working Azure Repos adapter from the registry, read through
// the real framework adapter (driven by a recording stand-in of the framework tool).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/scoped_env.h"
#include "corvantis/core/files.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/vcs/azure_repos_adapter.h"
#include "corvantis/vcs/registry.h"
#include "fakes/fake_azure_boards.h"
#include "fakes/framework_recording_tool.h"

namespace corvantis::vcs {
namespace {

using core::Json;

class AzureReposRegistryTest : public ::testing::Test {
 protected:
  AzureReposRegistryTest() {
    env_.unset("BMAD_SECRETS_PROVIDER");
    env_.set("AZURE_DEVOPS_ORG", "acme");
    env_.set("AZURE_DEVOPS_PROJECT", "Shop");
    env_.set("AZURE_DEVOPS_PAT", "azure-pat");
    env_.set("CORVANTIS_AZURE_DEVOPS_BASE_URL", fake_.base_url());
    fake_.add_project("Shop");
    fake_.add_repository("Shop", "app");
  }

  std::shared_ptr<VcsAdapter> resolve(const Json& project_fields) {
    Json project{{"slug", "demo"}, {"local_path", tool_.dir().string()}};
    project.update(project_fields);
    tool_.reply_default({Json{{"project", project}, {"phases", Json::array()}}.dump(), "", 0});
    auto framework = std::make_shared<framework::BmadAdapter>(framework::BmadLocation{tool_.path(), std::nullopt});
    VcsRegistry registry([framework]() -> std::shared_ptr<framework::FrameworkAdapter> { return framework; });
    return registry.get_vcs("demo");
  }

  testing::ScopedEnv env_;
  testing::FakeAzureBoards fake_{"acme", "azure-pat"};
  testing::RecordingTool tool_;
};

TEST_F(AzureReposRegistryTest, ABindingNamingAzureReposGivesAWorkingAdapterFromRowOrProjectFile) {
  {
    SCOPED_TRACE("registry row");
    auto adapter = resolve(Json{{"vcs_provider", "azure-repos"}, {"vcs_config", R"({"repo":"app","default_base":"develop"})"}});
    auto* repos = dynamic_cast<AzureReposAdapter*>(adapter.get());
    ASSERT_NE(repos, nullptr);
    EXPECT_EQ(repos->default_base(), "develop");
    const Json health = adapter->health();
    EXPECT_EQ(health["available"], true) << health.dump();
    EXPECT_EQ(health["repo"], "app");
  }
  {
    SCOPED_TRACE("project file");
    std::filesystem::create_directories(tool_.dir() / "_bmad-output");
    core::atomic_write(tool_.dir() / "_bmad-output" / "vcs.json", R"({"provider":"azure-repos","config":{"repo":"app"}})");
    auto adapter = resolve(Json::object());
    ASSERT_NE(dynamic_cast<AzureReposAdapter*>(adapter.get()), nullptr);
    EXPECT_EQ(adapter->health()["available"], true);
    EXPECT_EQ(adapter->required_env_vars(), (std::vector<std::string>{"AZURE_DEVOPS_ORG", "AZURE_DEVOPS_PROJECT", "AZURE_DEVOPS_PAT"}));
  }
}

}  // namespace
}  // namespace corvantis::vcs
