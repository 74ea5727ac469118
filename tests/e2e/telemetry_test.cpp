// Telemetry through the real backend and the embedded stand-in tool, against the crash-reporting and
// analytics fakes: with both configured, the start-up event reaches the analytics service and neither
// the key nor the DSN shows in the process output; a project created through the routes becomes an
// owner-only usage line and a "usage.project.create" event. With the offline or the telemetry switch
// set, the usage line is still written locally but nothing reaches either service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "corvantis/core/json.h"
#include "fakes/backend_process.h"
#include "fakes/fake_analytics_service.h"
#include "fakes/fake_crash_service.h"
#include "fakes/server_harness.h"
#include "fakes/test_support.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

std::string telemetry_standin() {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "bmad").string();
}

class TelemetryE2e : public ::testing::Test {
 protected:
  std::unique_ptr<BackendProcess> start(const fs::path& home, EnvMap extra = {}) {
    EnvMap env{{"HOME", home.string()},
               {"CORVANTIS_BMAD_BIN", telemetry_standin()},
               {"CORVANTIS_SENTRY_DSN", crash_.dsn()},
               {"CORVANTIS_POSTHOG_HOST", analytics_.base_url()},
               {"CORVANTIS_POSTHOG_KEY", analytics_.key()},
               {"CORVANTIS_APP_VERSION", "9.8.7-e2e"}};
    for (auto& [name, value] : extra) env[name] = value;
    auto backend = std::make_unique<BackendProcess>(env);
    EXPECT_TRUE(backend->start()) << backend->stderr_text();
    return backend;
  }

  // Creates a project through the orchestrator's route; answers its slug.
  std::string create_project(const BackendProcess& backend, const fs::path& home) {
    const fs::path root = home / "work" / "demo";
    fs::create_directories(root);
    const auto response = send_request("POST", backend.url("/api/orchestrator/projects"),
                                       {{"Content-Type", "application/json"}},
                                       Json{{"path", root.string()}, {"name", "Demo"}, {"git_init", false}}.dump(), 60s);
    EXPECT_EQ(response.status, 200) << response.body;
    return Json::parse(response.body).value("slug", "");
  }

  // The usage log's entries with `action`.
  static std::vector<Json> usage_entries(const fs::path& home, const std::string& action) {
    std::vector<Json> out;
    std::ifstream in(usage_log(home));
    for (std::string line; std::getline(in, line);) {
      const Json entry = Json::parse(line);
      if (entry["action"] == action) out.push_back(entry);
    }
    return out;
  }
  static fs::path usage_log(const fs::path& home) { return home / ".corvantis" / "usage.ndjson"; }

  // The first event named `name` the analytics service accepted, waiting for it at most 5 s.
  std::optional<Json> wait_for_event(const std::string& name) {
    for (int i = 0; i < 100; ++i) {
      for (const Json& event : analytics_.events())
        if (event["event"] == name) return event;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  TempDir home_;
  FakeCrashService crash_;
  FakeAnalyticsService analytics_;
};

TEST_F(TelemetryE2e, StartUpAndUsageReachTheAnalyticsServiceWithoutShowingTheirSecrets) {
  auto backend = start(home_.path());
  const auto started = wait_for_event("app_started");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["properties"]["surface"], "backend");
  EXPECT_EQ((*started)["properties"]["app_version"], "9.8.7-e2e");

  const std::string slug = create_project(*backend, home_.path());
  ASSERT_FALSE(slug.empty());
  const auto entries = usage_entries(home_.path(), "project.create");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["ok"], true);
  struct stat st{};
  ASSERT_EQ(::stat(usage_log(home_.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Sent off the request thread.
  const auto usage = wait_for_event("usage.project.create");
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)["properties"]["action"], "project.create");
  EXPECT_EQ((*usage)["distinct_id"], entries[0]["installation_id"]);

  EXPECT_EQ(backend->stop(), 0);
  // The crash-reporting DSN and the analytics key never show in the backend's output.
  const std::string dsn_key = crash_.dsn().substr(crash_.dsn().find("://") + 3, crash_.dsn().find('@') - crash_.dsn().find("://") - 3);
  for (const std::string& secret : {crash_.dsn(), dsn_key, analytics_.key()}) {
    EXPECT_EQ(backend->stdout_text().find(secret), std::string::npos) << secret;
    EXPECT_EQ(backend->stderr_text().find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(crash_.requests().empty());  // nothing failed
}

TEST_F(TelemetryE2e, TheSwitchesKeepEverythingLocal) {
  const std::vector<EnvMap> cases = {{{"CORVANTIS_OFFLINE", "yes"}}, {{"CORVANTIS_TELEMETRY", " Disabled "}}};
  for (const EnvMap& switches : cases) {
    SCOPED_TRACE(switches.begin()->first);
    TempDir home;
    auto backend = start(home.path(), switches);
    EXPECT_FALSE(create_project(*backend, home.path()).empty());
    EXPECT_EQ(backend->stop(), 0);  // the exit flush would send anything queued
    EXPECT_EQ(usage_entries(home.path(), "project.create").size(), 1u);
    EXPECT_TRUE(analytics_.requests().empty());
    EXPECT_TRUE(crash_.requests().empty());
  }
}

}  // namespace
}  // namespace corvantis::testing
