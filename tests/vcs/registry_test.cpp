// The registry reads each project's binding through the real framework adapter, driven by a recording
// stand-in of the framework tool, and the project's own source-hosting file on disk.
#include "corvantis/vcs/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/scoped_env.h"
#include "corvantis/core/files.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/vcs/github_adapter.h"
#include "corvantis/vcs/null_vcs.h"
#include "fakes/fake_github.h"
#include "fakes/framework_recording_tool.h"

namespace corvantis::vcs {
namespace {

using core::Json;
using ::testing::HasSubstr;

// Records the configuration it was built from.
class ProbeAdapter final : public PlaceholderVcs {
 public:
  // Forwards the provider and configuration unchanged, so a test can read back through config()
  // what the registry built it from.
  ProbeAdapter(std::string provider, std::optional<Json> config) : PlaceholderVcs(std::move(provider), {}, std::move(config)) {}
};

// A recording tool stands in for the framework command, a BmadAdapter runs it, and the registry
// reads the project row through that adapter; the row's local_path is the tool's directory, where
// the sidecar file lives.
class VcsRegistryTest : public ::testing::Test {
 protected:
  VcsRegistryTest() { env_.unset("BMAD_SECRETS_PROVIDER"); }

  // Every framework call answers a project whose row binds `provider` and `config` (null: absent).
  void bind(const Json& provider, const Json& config) {
    // local_path lets the registry find the project's _bmad-output/vcs.json; a null provider or
    // config leaves that key out of the row altogether.
    Json project{{"slug", "demo"}, {"local_path", tool_.dir().string()}};
    if (!provider.is_null()) project["vcs_provider"] = provider;
    if (!config.is_null()) project["vcs_config"] = config;
    // Every framework call gets this stdout, empty stderr and exit 0, so however many calls
    // get_vcs makes, each sees the same row.
    tool_.reply_default({Json{{"project", project}, {"phases", Json::array()}}.dump(), "", 0});
  }

  void write_sidecar(const std::string& text) {
    std::filesystem::create_directories(tool_.dir() / "_bmad-output");
    core::atomic_write(tool_.dir() / "_bmad-output" / "vcs.json", text);
  }

  // The framework factory captures the shared adapter by value and returns it on every call.
  VcsRegistry registry(VcsFactories factories = default_vcs_factories()) {
    auto framework = framework_;
    return VcsRegistry([framework] { return framework; }, std::move(factories));
  }

  // Only github and gitlab become probes, so a test sees which provider was chosen and with what
  // configuration; other providers keep their default factories.
  static VcsFactories probe_factories() {
    VcsFactories factories = default_vcs_factories();
    for (const char* name : {"github", "gitlab"})
      factories[name] = [name](const std::optional<Json>& config) { return std::make_shared<ProbeAdapter>(name, config); };
    return factories;
  }

  // Captures stdout around get_vcs alone, so log holds only what resolving the binding printed.
  std::shared_ptr<VcsAdapter> resolve(VcsRegistry& registry, std::string& log) {
    ::testing::internal::CaptureStdout();
    auto adapter = registry.get_vcs("demo");
    log = ::testing::internal::GetCapturedStdout();
    return adapter;
  }

  testing::ScopedEnv env_;
  testing::RecordingTool tool_;
  std::shared_ptr<framework::FrameworkAdapter> framework_ =
      std::make_shared<framework::BmadAdapter>(framework::BmadLocation{tool_.path(), std::nullopt});
};

// An absent, "none" or empty provider silently gives the null adapter; an unknown provider gives
// it too but logs the reason with the project slug.
TEST_F(VcsRegistryTest, BindingsWithoutAWorkingAdapterGiveNullVcsAndSayWhyWhenBroken) {
  struct Case {
    const char* name;
    Json provider;
    Json config;
    bool logged;
    const char* log_part;
  };
  const Case cases[] = {
      {"no binding", nullptr, nullptr, false, ""},
      {"provider none", "none", nullptr, false, ""},
      {"empty provider", "", nullptr, false, ""},
      {"unknown provider", "svn-hub", R"({"x": 1})", true, "no adapter for source-hosting provider 'svn-hub'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bind(c.provider, c.config);
    auto reg = registry();
    std::string log;
    auto adapter = resolve(reg, log);
    EXPECT_EQ(adapter->name(), "none");
    if (c.logged) {
      EXPECT_THAT(log, HasSubstr("[vcs] project 'demo': "));
      EXPECT_THAT(log, HasSubstr(c.log_part));
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// The null adapter refuses create_branch, open_pr, get_pr and request_review with 409 and
// kNoVcsReason, while comments come back empty, there is no link, and health points to the command
// that sets a binding.
TEST_F(VcsRegistryTest, WithoutABindingWritesAre409ButCommentsAreEmpty) {
  bind(nullptr, nullptr);
  auto reg = registry();
  auto adapter = reg.get_vcs("demo");
  try {
    adapter->open_pr("t", "b", "feature/x", "main", std::nullopt, {});
    FAIL() << "open_pr succeeded";
  } catch (const VcsError& e) {
    EXPECT_EQ(e.status_code(), 409);
    EXPECT_EQ(std::string(e.what()), kNoVcsReason);
  }
  for (auto write : std::vector<std::function<void()>>{
           [&] { adapter->create_branch("x", "main"); }, [&] { adapter->get_pr("1"); },
           [&] { adapter->request_review("1", {"a"}); }}) {
    try {
      write();
      ADD_FAILURE() << "succeeded";
    } catch (const VcsError& e) {
      EXPECT_EQ(e.status_code(), 409);
    }
  }
  EXPECT_TRUE(adapter->list_pr_comments("1").empty());
  EXPECT_EQ(adapter->link_to_pr("1"), std::nullopt);
  const Json health = adapter->health();
  EXPECT_EQ(health["available"], false);
  EXPECT_EQ(health["reason"], "no VCS configured for this project; set one via `bmad vcs set <slug> <provider>`");
}

// The sidecar fills what the row lacks: the row's provider and its configuration each override the
// file's separately, a file that is not JSON is ignored, and a row configuration that is not an
// object counts as absent.
TEST_F(VcsRegistryTest, TheProjectFileSuppliesWhatTheRowLacksAndTheRowWins) {
  struct Case {
    const char* name;
    Json row_provider;
    Json row_config;
    const char* sidecar;     // nullptr: no file
    const char* provider;    // the adapter built
    Json config;             // the configuration it was built from (null: none)
  };
  const Json file_config{{"owner", "acme"}, {"repo", "app"}};
  const Case cases[] = {
      {"file only", nullptr, nullptr, R"({"provider":"github","config":{"owner":"acme","repo":"app"}})", "github", file_config},
      {"row provider wins over the file's", "gitlab", nullptr, R"({"provider":"github","config":{"owner":"acme","repo":"app"}})",
       "gitlab", file_config},
      {"row configuration wins over the file's", "github", R"({"owner":"row","repo":"r"})",
       R"({"provider":"github","config":{"owner":"acme","repo":"app"}})", "github", Json{{"owner", "row"}, {"repo", "r"}}},
      {"broken file ignored", "github", nullptr, "{not json", "github", nullptr},
      {"row configuration not an object: the file's is used", "github", "[1]",
       R"({"config":{"owner":"acme","repo":"app"}})", "github", file_config},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file; remove on a missing path returns false instead of throwing.
    std::filesystem::remove(tool_.dir() / "_bmad-output" / "vcs.json");
    if (c.sidecar) write_sidecar(c.sidecar);
    bind(c.row_provider, c.row_config);
    auto reg = registry(probe_factories());
    std::string log;
    auto adapter = resolve(reg, log);
    ASSERT_EQ(adapter->name(), c.provider);
    // config() is what the factory received; a null expectation means no configuration was passed.
    auto* probe = dynamic_cast<ProbeAdapter*>(adapter.get());
    ASSERT_NE(probe, nullptr);
    if (c.config.is_null())
      EXPECT_FALSE(probe->config().has_value());
    else
      EXPECT_EQ(probe->config(), c.config);
  }
}

// With the default factories, a binding found only in the sidecar yields a real GitHubAdapter
// whose health reaches the fake through the environment's address and token.
TEST_F(VcsRegistryTest, AProjectFileNamingGitHubGivesAWorkingGitHubAdapter) {
  testing::FakeGitHub fake;
  fake.add_repository("acme/app");
  env_.set("GITHUB_TOKEN", "ghp_fake_token");
  env_.set("CORVANTIS_GITHUB_API_URL", fake.base_url());
  write_sidecar(R"({"provider":"github","config":{"owner":"acme","repo":"app"}})");
  bind(nullptr, nullptr);
  auto reg = registry();
  auto adapter = reg.get_vcs("demo");
  ASSERT_NE(dynamic_cast<GitHubAdapter*>(adapter.get()), nullptr);
  const Json health = adapter->health();
  EXPECT_EQ(health["available"], true) << health.dump();
  EXPECT_EQ(health["repo"], "app");
}

// The framework call fails with exit code 3, so the registry logs that the binding could not be
// read and gives the null adapter without using the sidecar.
TEST_F(VcsRegistryTest, AFailedStatusReadGivesNoBindingEvenWithAFile) {
  write_sidecar(R"({"provider":"github","config":{"owner":"acme","repo":"app"}})");
  tool_.reply_default({"", "boom", 3});
  auto reg = registry(probe_factories());
  std::string log;
  auto adapter = resolve(reg, log);
  EXPECT_EQ(adapter->name(), "none");
  EXPECT_THAT(log, HasSubstr("source-hosting binding could not be read"));
}

// gitlab and bitbucket build placeholders by default: unavailable in health, each operation a 501
// naming provider and operation, and no pull request link.
TEST_F(VcsRegistryTest, PlaceholdersAreUnavailableAndRefuseEveryOperationWith501) {
  for (const char* provider : {"gitlab", "bitbucket"}) {
    SCOPED_TRACE(provider);
    bind(provider, R"({"url":"x"})");
    auto reg = registry();
    auto adapter = reg.get_vcs("demo");
    ASSERT_EQ(adapter->name(), provider);
    EXPECT_EQ(adapter->health()["available"], false);
    EXPECT_EQ(adapter->health()["reason"], std::string(provider) + " adapter not yet implemented");
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"create_branch", [&] { adapter->create_branch("x", "main"); }},
        {"open_pr", [&] { adapter->open_pr("t", "b", "x", "main", std::nullopt, {}); }},
        {"get_pr", [&] { adapter->get_pr("1"); }},
        {"list_pr_comments", [&] { adapter->list_pr_comments("1"); }},
        {"request_review", [&] { adapter->request_review("1", {"a"}); }},
    };
    for (const auto& [operation, call] : operations) {
      try {
        call();
        ADD_FAILURE() << operation << " succeeded";
      } catch (const VcsError& e) {
        EXPECT_EQ(e.status_code(), 501);
        EXPECT_EQ(std::string(e.what()), std::string(provider) + "." + operation + " not yet implemented");
      }
    }
    EXPECT_EQ(adapter->link_to_pr("1"), std::nullopt);
  }
}

// Overrides come before the binding: a per-slug adapter first, then the default for any slug;
// passing nullptr removes one, and with both gone the binding, absent here, decides.
TEST_F(VcsRegistryTest, OverridesWinPerSlugThenByDefaultAndCanBeRemoved) {
  bind(nullptr, nullptr);
  auto reg = registry();
  auto mine = std::make_shared<GitLabAdapter>(std::nullopt);
  auto fallback = std::make_shared<BitbucketAdapter>(std::nullopt);
  reg.set_vcs(std::nullopt, fallback);
  reg.set_vcs("demo", mine);
  EXPECT_EQ(reg.get_vcs("demo"), mine);
  EXPECT_EQ(reg.get_vcs("other"), fallback);
  reg.set_vcs("demo", nullptr);
  EXPECT_EQ(reg.get_vcs("demo"), fallback);
  reg.set_vcs(std::nullopt, nullptr);
  EXPECT_EQ(reg.get_vcs("demo")->name(), "none");
  // The supported providers come back sorted, "none" included.
  EXPECT_EQ(list_supported_providers(), (std::vector<std::string>{"azure-repos", "bitbucket", "github", "gitlab", "none"}));
}

}  // namespace
}  // namespace corvantis::vcs
