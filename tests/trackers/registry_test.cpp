// The registry reads each project's binding through the real framework adapter, driven by a
// recording stand-in of the framework tool that answers the status call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/trackers/null_tracker.h"
#include "corvantis/trackers/registry.h"
#include "fakes/framework_recording_tool.h"

namespace corvantis::trackers {
namespace {

using core::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test builds registries over one BmadAdapter aimed at a recording tool whose default reply
// is set by bind. BMAD_SECRETS_PROVIDER is unset on construction through the ScopedEnv member.
class TrackerRegistryTest : public ::testing::Test {
 protected:
  TrackerRegistryTest() { env_.unset("BMAD_SECRETS_PROVIDER"); }

  // The status call answers a project whose binding is `provider` and `config` (null: absent).
  void bind(const Json& provider, const Json& config) {
    Json project{{"slug", "demo"}, {"local_path", tool_.dir().string()}};
    if (!provider.is_null()) project["tracker_provider"] = provider;
    if (!config.is_null()) project["tracker_config"] = config;
    tool_.reply_default({Json{{"project", project}, {"phases", Json::array()}}.dump(), "", 0});
  }

  TrackerRegistry registry(TrackerFactories factories = default_tracker_factories()) {
    // The shared framework pointer is copied into the lambda, so every registry built here
    // resolves through this fixture's adapter. The factories default to the built-in set, and a
    // test may replace one entry.
    auto framework = framework_;
    return TrackerRegistry([framework] { return framework; }, std::move(factories));
  }

  // get_tracker with standard output captured.
  std::shared_ptr<TrackerAdapter> resolve(TrackerRegistry& registry, std::string& log) {
    ::testing::internal::CaptureStdout();
    // Only output printed during get_tracker is captured, which is where the registry writes its
    // [trackers] lines.
    auto adapter = registry.get_tracker("demo");
    log = ::testing::internal::GetCapturedStdout();
    return adapter;
  }

  testing::ScopedEnv env_;
  testing::RecordingTool tool_;
  // Declared after tool_, so tool_.path() is ready when the adapter is built; members initialise
  // in declaration order.
  std::shared_ptr<framework::FrameworkAdapter> framework_ =
      std::make_shared<framework::BmadAdapter>(framework::BmadLocation{tool_.path(), std::nullopt});
};

TEST_F(TrackerRegistryTest, BindingsWithoutAWorkingAdapterGiveTheNullTrackerAndSayWhyWhenBroken) {
  struct Case {
    const char* name;
    Json provider;
    Json config;
    bool logged;            // a broken binding leaves a line; "no tracker" does not
    const char* log_part;
  };
  // An absent, 'none' or empty provider is the ordinary no-tracker case and prints nothing. An
  // unknown provider is a broken binding, so it prints a line naming that provider.
  const Case cases[] = {
      {"no binding", nullptr, nullptr, false, ""},
      {"provider none", "none", nullptr, false, ""},
      {"empty provider", "", nullptr, false, ""},
      {"unknown provider", "trello", R"({"board": 1})", true, "no adapter for tracker provider 'trello'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bind(c.provider, c.config);
    auto reg = registry();
    std::string log;
    auto adapter = resolve(reg, log);
    EXPECT_EQ(adapter->name(), "none");
    // For the null tracker, compute_velocity reports kNoTrackerReason as its reason.
    EXPECT_EQ(adapter->compute_velocity(std::nullopt, 6).reason, kNoTrackerReason);
    if (c.logged) {
      EXPECT_THAT(log, HasSubstr("[trackers] project 'demo': "));
      EXPECT_THAT(log, HasSubstr(c.log_part));
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(TrackerRegistryTest, AnUnreadableBindingFallsBackAndLogsTheFrameworkError) {
  // A non-zero exit with stderr text makes the binding unreadable; the registry still answers with
  // the null tracker.
  tool_.reply_default({"", "registry locked", 3});
  auto reg = registry();
  std::string log;
  EXPECT_EQ(resolve(reg, log)->name(), "none");
  EXPECT_THAT(log, HasSubstr("tracker binding could not be read"));

  // The same registry is asked again and logs the new failure, so the binding is read on each call
  // and not kept from the first answer.
  tool_.reply_default({R"({"phases": []})", "", 0});
  EXPECT_EQ(resolve(reg, log)->name(), "none");
  EXPECT_THAT(log, HasSubstr("no project object"));
}

TEST_F(TrackerRegistryTest, TheConfigurationReachesTheFactoryOnlyWhenItIsAJsonObjectText) {
  struct Case {
    const char* name;
    Json config;
    std::optional<Json> expected;
    const char* log_part;  // "" when nothing is logged
  };
  // tracker_config is accepted only as a string holding a JSON object. An absent or empty text
  // gives the factory nothing and logs nothing. Malformed text, a JSON list, or an object given
  // directly rather than as text also give nothing, but each logs a line.
  const Case cases[] = {
      {"object", R"({"org": "acme"})", Json{{"org", "acme"}}, ""},
      {"absent", nullptr, std::nullopt, ""},
      {"empty text", "", std::nullopt, ""},
      {"not json", "{org: acme", std::nullopt, "not valid JSON"},
      {"json list", "[1, 2]", std::nullopt, "not a JSON object"},
      {"object not text", Json{{"org", "acme"}}, std::nullopt, "not a JSON text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bind("jira", c.config);
    auto reg = registry();
    std::string log;
    // The jira factory still runs, so even a rejected configuration yields a JiraAdapter, only
    // without config.
    auto adapter = std::dynamic_pointer_cast<JiraAdapter>(resolve(reg, log));
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->config(), c.expected);
    if (*c.log_part) {
      EXPECT_THAT(log, HasSubstr(c.log_part));
      EXPECT_THAT(log, Not(HasSubstr("acme")));  // the configuration's content is never logged
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(TrackerRegistryTest, AFactoryThatFailsGivesTheNullTrackerAndALineWithoutTheToken) {
  // The token value sits both in the environment and in the text the factory throws; the expected
  // log shows it replaced by ***.
  env_.set("GITHUB_TOKEN", "ghp_secret_value_123");
  bind("github-projects", R"({"owner": "acme"})");
  TrackerFactories factories = default_tracker_factories();
  // Only this entry is replaced; the other default factories stay in place.
  factories["github-projects"] = [](const std::optional<Json>&) -> std::shared_ptr<TrackerAdapter> {
    throw std::runtime_error("token ghp_secret_value_123 rejected");
  };
  auto reg = registry(std::move(factories));
  std::string log;
  EXPECT_EQ(resolve(reg, log)->name(), "none");
  EXPECT_THAT(log, HasSubstr("the github-projects adapter could not be built: token *** rejected"));
  EXPECT_THAT(log, Not(HasSubstr("ghp_secret_value_123")));
}

TEST_F(TrackerRegistryTest, AMissingFrameworkGivesTheNullTracker) {
  // A provider that returns an empty pointer and one that throws both lead to the null tracker.
  // The thrown message is carried into the log.
  TrackerRegistry none([] { return std::shared_ptr<framework::FrameworkAdapter>(); });
  TrackerRegistry throwing([]() -> std::shared_ptr<framework::FrameworkAdapter> { throw std::runtime_error("unsupported framework 'x'"); });
  std::string log;
  EXPECT_EQ(resolve(none, log)->name(), "none");
  EXPECT_THAT(log, HasSubstr("no workflow framework"));
  EXPECT_EQ(resolve(throwing, log)->name(), "none");
  EXPECT_THAT(log, HasSubstr("unsupported framework 'x'"));
}

// Lookup order is a per-slug override, then the default override set with nullopt, then the
// project's binding. Setting nullptr removes an override, so the next level shows through.
TEST_F(TrackerRegistryTest, SlugOverrideWinsOverDefaultOverrideWhichWinsOverTheBinding) {
  bind("linear", nullptr);
  auto reg = registry();
  auto slug_override = std::make_shared<JiraAdapter>(std::nullopt);
  auto default_override = std::make_shared<NullTracker>();

  EXPECT_EQ(reg.get_tracker("demo")->name(), "linear");
  reg.set_tracker(std::nullopt, default_override);
  EXPECT_EQ(reg.get_tracker("demo"), default_override);
  reg.set_tracker("demo", slug_override);
  EXPECT_EQ(reg.get_tracker("demo"), slug_override);
  // The default override answers any slug that has no override of its own.
  EXPECT_EQ(reg.get_tracker("other"), default_override);
  reg.set_tracker("demo", nullptr);
  EXPECT_EQ(reg.get_tracker("demo"), default_override);
  reg.set_tracker(std::nullopt, nullptr);
  EXPECT_EQ(reg.get_tracker("demo")->name(), "linear");
}

TEST_F(TrackerRegistryTest, AzureAndGitHubBindingsBuildTheirAdapters) {
  for (const char* provider : {"azure-devops", "github-projects"}) {
    SCOPED_TRACE(provider);
    // One configuration carries the keys for both providers, so the same binding text builds
    // either adapter. A successful build prints nothing.
    bind(provider, R"({"org": "acme", "project": "Shop", "owner": "acme", "project_number": 3, "repo": "acme/shop"})");
    auto reg = registry();
    std::string log;
    EXPECT_EQ(resolve(reg, log)->name(), provider);
    EXPECT_EQ(log, "");
  }
}

TEST(TrackerProviders, AreListedSorted) {
  // The list comes back sorted and includes 'none' as a provider.
  EXPECT_THAT(list_supported_providers(),
              ::testing::ElementsAre("azure-devops", "github-projects", "jira", "linear", "none"));
}

}  // namespace
}  // namespace corvantis::trackers
