// Gates and the business sign-off through the real backend and the embedded stand-in tool: a project
// made by the tool, its gates listed and approved with role checks, and the sign-off pushing the
// sprint plan to a stateful fake of Azure DevOps Boards bound to the project.
#include <gtest/gtest.h>

#include <filesystem>

#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/core/process.h"
#include "fakes/agent_client.h"
#include "fakes/backend_process.h"
#include "fakes/fake_azure_boards.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The same value is given to the fake Boards service and to the backend as AZURE_DEVOPS_PAT, so
// both ends share one token.
constexpr const char* kGatesPat = "gates-e2e-pat-4q";

class GatesE2E : public ::testing::Test {
 protected:
  // Registers Shop with the fake; this is the project name SetUp binds the tracker to under org
  // acme.
  GatesE2E() { azure_.add_project("Shop"); }

  // Runs the stand-in as the user would, in the backend's home.
  core::ProcessResult tool(std::vector<std::string> args) {
    core::ProcessOptions options;
    options.argv = {(fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "bmad").string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = std::vector<std::string>{"HOME=" + backend_.home().string(), "PATH=/usr/bin:/bin",
                                           "BMAD_SECRETS_PROVIDER=file"};
    options.timeout = std::chrono::seconds(60);
    auto result = core::run_process(options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result;
  }

  void SetUp() override {
    // The project and its tracker binding are made with the tool before the backend starts, so
    // both already exist on disk when it comes up.
    Json project = Json::parse(tool({"init", (project_.path() / "shop").string(), "-n", "Shop", "--no-git", "--json"}).out);
    // Accepts both shapes of the tool's --json output: a slug nested under "project" or at the top
    // level.
    slug_ = project.contains("project") ? project["project"]["slug"] : project["slug"];
    root_ = project_.path() / "shop";
    // Binds azure-devops with org acme and project Shop, matching the fake, so a business sign-off
    // has somewhere to push.
    tool({"tracker", "set", slug_, "azure-devops", "--config", Json{{"org", "acme"}, {"project", "Shop"}}.dump(), "--json"});
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
  }

  // Returns the response whatever its status, so tests can check refusals as well as approvals.
  ClientResponse approve(const std::string& phase, const Json& body) {
    return post(backend_, "/api/orchestrator/projects/" + slug_ + "/gates/" + phase + "/approve", body);
  }
  // In these tests the list holds only gates awaiting approval: prd appears while in progress and
  // is gone once approved.
  Json gates() {
    auto response = http_get(backend_.url("/api/orchestrator/projects/" + slug_ + "/gates"));
    EXPECT_EQ(response.status, 200) << response.body;
    return Json::parse(response.body);
  }

  TempDir project_;
  FakeAzureBoards azure_{"acme", kGatesPat};
  // Members are built in declaration order, so azure_ already exists when its base_url() is read
  // here. The backend's Boards calls go to the fake.
  BackendProcess backend_{EnvMap{{"CORVANTIS_AZURE_DEVOPS_BASE_URL", azure_.base_url()},
                                 {"AZURE_DEVOPS_PAT", kGatesPat},
                                 {"BMAD_SECRETS_PROVIDER", "file"}}};
  std::string slug_;
  fs::path root_;
};

TEST_F(GatesE2E, AGateWaitsWhileInProgressAndAnApprovalCompletesIt) {
  tool({"phase", "set", slug_, "prd", "--status", "in_progress", "--json"});
  // Both phases are set in progress, yet only prd is listed as waiting, and approving intake_brief
  // is refused with 400.
  tool({"phase", "set", slug_, "intake_brief", "--status", "in_progress", "--json"});
  Json waiting = gates();
  ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
  EXPECT_EQ(waiting[0]["phase"], "prd");

  // The business role is refused for prd with 403, and the detail names the role prd requires.
  auto refused = approve("prd", Json{{"role", "business"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body)["detail"], "phase 'prd' requires role 'architect'; got 'business'");
  EXPECT_EQ(approve("intake_brief", Json{{"role", "architect"}}).status, 400);

  // The role is sent padded and capitalised and is answered as "architect", so it is trimmed and
  // lower-cased before the check.
  auto response = approve("prd", Json{{"role", " Architect "}, {"user", "lead@example.com"}, {"notes", "ok"}});
  ASSERT_EQ(response.status, 200) << response.body;
  Json answer = Json::parse(response.body);
  EXPECT_EQ(answer["role"], "architect");
  EXPECT_TRUE(answer["phase_transition_error"].is_null()) << answer.dump();
  EXPECT_TRUE(gates().empty());

  // The single-gate view shows the gate completed and records the sender's user as approved_by.
  auto view = http_get(backend_.url("/api/orchestrator/projects/" + slug_ + "/gates/prd"));
  ASSERT_EQ(view.status, 200);
  Json gate = Json::parse(view.body);
  EXPECT_EQ(gate["status"], "completed");
  EXPECT_EQ(gate["approved_by"], "lead@example.com");
  // The tool mirrors the approval into the project.
  EXPECT_NE(core::read_file(root_ / "_bmad-output" / "approvals.json").find("lead@example.com"), std::string::npos);
}

TEST_F(GatesE2E, TheBusinessSignoffPushesThePlanOnceItExists) {
  // The approval itself answers 200 even with no plan on disk. The push outcome is reported
  // separately under tracker_push.
  auto response = approve("business_signoff", Json{{"role", "business"}});
  ASSERT_EQ(response.status, 200) << response.body;
  Json push = Json::parse(response.body)["tracker_push"];
  EXPECT_EQ(push, (Json{{"ok", false}, {"reason", "sprint-plan.json not found; no auto-push triggered"}}));

  // Next come an empty items array, then truncated JSON. Each gets its own reason, and the fake's
  // create count stays at zero.
  core::atomic_write(root_ / "_bmad-output" / "sprint-plan.json", R"({"items": []})");
  push = Json::parse(approve("business_signoff", Json{{"role", "business"}}).body)["tracker_push"];
  EXPECT_EQ(push["reason"], "sprint-plan.json has no items[]");
  core::atomic_write(root_ / "_bmad-output" / "sprint-plan.json", "{\"items\": [");
  push = Json::parse(approve("business_signoff", Json{{"role", "business"}}).body)["tracker_push"];
  // Only the reason's prefix is compared; the text after it is not checked.
  EXPECT_EQ(push["reason"].get<std::string>().rfind("sprint-plan.json unreadable: ", 0), 0u) << push.dump();
  EXPECT_EQ(azure_.counters().creates, 0);

  // One epic and one story whose parent_local_id points at E-1, so a successful push creates two
  // work items.
  const Json plan{{"items", Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}, {"title", "Checkout"}},
                                         Json{{"local_id", "S-1"}, {"kind", "story"}, {"title", "Pay by card"},
                                              {"parent_local_id", "E-1"}, {"story_points", 3}}})}};
  core::atomic_write(root_ / "_bmad-output" / "sprint-plan.json", plan.dump(2));
  // "Business" with a capital is accepted, just as the architect role was lower-cased.
  response = approve("business_signoff", Json{{"role", "Business"}});
  ASSERT_EQ(response.status, 200) << response.body;
  push = Json::parse(response.body)["tracker_push"];
  ASSERT_EQ(push["ok"], true) << push.dump();
  EXPECT_EQ(push["provider"], "azure-devops");
  EXPECT_EQ(azure_.counters().creates, 2);
  // The sync file records both items, and the second, the story, holds an external_id string.
  Json sync = core::parse_json_or_discarded(core::read_file(root_ / "_bmad-output" / "tracker-sync.json"));
  ASSERT_EQ(sync["items"].size(), 2u);
  EXPECT_TRUE(sync["items"][1]["external_id"].is_string());

  // Signing off again finds what the first push made.
  push = Json::parse(approve("business_signoff", Json{{"role", "business"}}).body)["tracker_push"];
  EXPECT_EQ(push["ok"], true);
  // The create count stays at 2, so the repeat push makes no duplicates.
  EXPECT_EQ(azure_.counters().creates, 2);
}

}  // namespace
}  // namespace corvantis::testing
