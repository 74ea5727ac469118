// Work trackers through the real backend: a sprint plan pushed through the orchestrator's push route to
// stateful fakes of both tracker services, again without creating anything, recorded in the project's
// tracker-sync.json; then the agent reads the team's velocity and moves a pushed story with its tools.
#include <gtest/gtest.h>

#include <filesystem>

#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "fakes/agent_client.h"
#include "fakes/backend_process.h"
#include "fakes/fake_azure_boards.h"
#include "fakes/fake_github.h"
#include "fakes/fake_model_provider.h"
#include "fakes/framework_recording_tool.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The personal access token the Azure fake is built with and the backend receives through
// AZURE_DEVOPS_PAT. The first test also checks that it never appears in tracker-sync.json.
constexpr const char* kPat = "azure-pat-e2e-7f3k";
// The token the GitHub fake accepts and the backend receives through GITHUB_TOKEN; like the PAT,
// it must not appear in the sync file.
constexpr const char* kToken = "ghp_e2e_token_91x";
constexpr const char* kRepo = "acme/shop";

// Each instance runs against one tracker, named by the parameter: "azure-devops" or
// "github-projects".
class TrackerPushE2E : public ::testing::TestWithParam<std::string> {
 protected:
  bool azure() const { return GetParam() == "azure-devops"; }

  // Both fakes are seeded whatever the parameter, and with matching data. Each has two finished
  // sprints holding one closed story of 4 and of 8 points (sprint * 4), which the velocity check
  // in the second test relies on.
  TrackerPushE2E() {
    azure_.add_project("Shop");
    azure_.add_project("Other");
    // Two finished sprints with closed stories, and an epic of the plan's title in another project.
    for (int sprint = 1; sprint <= 2; ++sprint) {
      const std::string path = "Shop\\Sprint " + std::to_string(sprint);
      azure_.add_iteration("Shop", "Shop Team",
                           FakeAzureIteration{"", "Sprint " + std::to_string(sprint), path, "past",
                                              "2026-0" + std::to_string(sprint * 2) + "-01T00:00:00Z",
                                              "2026-0" + std::to_string(sprint * 2) + "-14T00:00:00Z"});
      azure_.add_work_item("Shop", "User Story",
                           Json{{"System.Title", "Done " + std::to_string(sprint)},
                                {"System.State", "Closed"},
                                {"System.IterationPath", path},
                                {"Microsoft.VSTS.Scheduling.StoryPoints", sprint * 4},
                                {"Microsoft.VSTS.Common.ClosedDate", "2026-0" + std::to_string(sprint * 2) + "-10T12:00:00Z"}});
    }
    // An epic titled like the plan's epic, but in another project. The first test shows that the
    // push creates its own epic instead of reusing this one.
    other_epic_ = azure_.add_work_item("Other", "Epic", Json{{"System.Title", "Checkout"}});

    github_.add_repository(kRepo);
    // Board number 7 under the same owner as the GitHub tracker_config built in start.
    board_ = github_.add_board("acme", FakeGitHubOwner::Organization, 7, "Shop board");
    github_.add_status_field(board_, "Status", {"Todo", "In Progress", "Done"});
    github_.add_number_field(board_, "Story Points");
    github_.add_iteration_field(board_, "Iteration",
                                {FakeGitHubIteration{"it-1", "Sprint 1", "2026-02-01", 14, true},
                                 FakeGitHubIteration{"it-2", "Sprint 2", "2026-04-01", 14, true}});
    // The GitHub mirror of the Azure history: each closed issue sits on the board with status
    // Done, its points and its sprint's iteration id.
    for (int sprint = 1; sprint <= 2; ++sprint) {
      FakeGitHubIssue done;
      done.title = "Done " + std::to_string(sprint);
      done.state = "closed";
      done.closed_at = "2026-0" + std::to_string(sprint * 2) + "-10T12:00:00Z";
      long long number = github_.seed_issue(kRepo, done);
      github_.seed_item(board_, kRepo, number);
      github_.set_item_value(board_, kRepo, number, "Status", "Done");
      github_.set_item_value(board_, kRepo, number, "Story Points", sprint * 4);
      github_.set_item_value(board_, kRepo, number, "Iteration", "it-" + std::to_string(sprint));
    }
  }

  void start() {
    // tracker_config is sent as a JSON string inside the project, not as a nested object.
    Json config = azure() ? Json{{"org", "acme"}, {"project", "Shop"}}
                          : Json{{"owner", "acme"}, {"project_number", 7}, {"repo", kRepo}};
    Json project{{"slug", "demo"},
                 {"local_path", project_.path().string()},
                 {"tracker_provider", GetParam()},
                 {"tracker_config", config.dump()}};
    // The backend runs the recording tool as its BMAD binary; by default the tool answers with
    // this project and no phases, so the backend sees the project "demo" with its tracker
    // settings.
    bmad_.reply_default({.out = Json{{"project", project}, {"phases", Json::array()}}.dump()});
    // The base-URL variables send every tracker and model call to the local fakes. The tokens
    // match the ones the fakes were built with.
    EnvMap env{{"HOME", home_.path().string()},
               {"CORVANTIS_BMAD_BIN", bmad_.path()},
               {"ANTHROPIC_API_KEY", "test-key"},
               {"ANTHROPIC_BASE_URL", provider_.anthropic_base_url()},
               {"CORVANTIS_AZURE_DEVOPS_BASE_URL", azure_.base_url()},
               {"AZURE_DEVOPS_PAT", kPat},
               {"CORVANTIS_GITHUB_API_URL", github_.base_url()},
               {"GITHUB_TOKEN", kToken}};
    backend_ = std::make_unique<BackendProcess>(std::move(env));
    ASSERT_TRUE(backend_->start()) << backend_->stderr_text();
  }

  // The plan is a tree linked by parent_local_id: E-1 is the parent of F-1, which is the parent of
  // S-1 and S-2. The kinds are written in differing forms ("User Story", "story"), and all four
  // are still expected to be created.
  Json push(bool dry_run = false) {
    const Json plan = Json::array(
        {Json{{"local_id", "E-1"}, {"kind", "epic"}, {"title", "Checkout"}},
         Json{{"local_id", "F-1"}, {"kind", "feature"}, {"title", "Payments"}, {"parent_local_id", "E-1"}},
         Json{{"local_id", "S-1"}, {"kind", "User Story"}, {"title", "Pay by card"}, {"parent_local_id", "F-1"}, {"story_points", 3}},
         Json{{"local_id", "S-2"}, {"kind", "story"}, {"title", "Customer's receipt"}, {"parent_local_id", "F-1"}, {"story_points", 2}}});
    auto response = post(*backend_, "/api/orchestrator/projects/demo/tracker:push", Json{{"items", plan}, {"dry_run", dry_run}});
    EXPECT_EQ(response.status, 200) << response.body;
    return Json::parse(response.body);
  }

  // What the service holds that a push may have created or changed.
  int created() const { return azure() ? azure_.counters().creates : github_.counters().issues_created; }
  int changed() const { return azure() ? azure_.counters().updates : github_.counters().issues_updated + github_.counters().field_sets; }

  fs::path sync_file() const { return project_.path() / "_bmad-output" / "tracker-sync.json"; }

  TempDir home_;
  TempDir project_;
  RecordingTool bmad_;
  FakeModelProvider provider_;
  FakeAzureBoards azure_{"acme", kPat};
  FakeGitHub github_{kToken};
  std::string board_;
  long long other_epic_ = 0;
  std::unique_ptr<BackendProcess> backend_;
};

// A dry run must create nothing and write no sync file. A real push creates one item per plan
// entry, and a replay creates and changes nothing while keeping the same ids.
TEST_P(TrackerPushE2E, APlanIsPushedOnceRecordedAndAReplayChangesNothing) {
  start();
  Json dry = push(true);
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["items"].size(), 4u);
  EXPECT_EQ(created(), 0);
  EXPECT_FALSE(fs::exists(sync_file()));

  Json first = push();
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["provider"], GetParam());
  EXPECT_EQ(created(), 4);
  // The checks below use positions in plan order: row 0 is E-1, row 1 is F-1 and row 2 is S-1.
  const Json rows = core::parse_json_or_discarded(core::read_file(sync_file()))["items"];
  ASSERT_EQ(rows.size(), 4u);
  for (const Json& row : rows) {
    SCOPED_TRACE(row.dump());
    EXPECT_TRUE(row["external_id"].is_string());
    EXPECT_TRUE(row["error"].is_null());
  }
  if (azure()) {
    // The epic was created in this project, not taken from the other project's epic of that title.
    EXPECT_NE(rows[0]["external_id"], std::to_string(other_epic_));
    // On Azure, the story's parent link must point at the created feature.
    auto story = azure_.work_item(std::stoll(rows[2]["external_id"].get<std::string>()));
    ASSERT_TRUE(story);
    EXPECT_EQ(story->parent, std::stoll(rows[1]["external_id"].get<std::string>()));
  } else {
    auto story = github_.issue(kRepo, std::stoll(rows[2]["external_id"].get<std::string>()));
    ASSERT_TRUE(story);
    // On GitHub, the parent is written as "Parent: #<number>" in the issue body, and the story
    // must sit on the board exactly once.
    EXPECT_NE(story->body.find("Parent: #" + rows[1]["external_id"].get<std::string>()), std::string::npos);
    EXPECT_EQ(github_.items_of_issue(board_, kRepo, std::stoll(rows[2]["external_id"].get<std::string>())), 1);
  }

  // The change count before the replay is the baseline; a second identical push must leave it
  // unchanged.
  const int changes = changed();
  Json second = push();
  EXPECT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(created(), 4);
  EXPECT_EQ(changed(), changes);
  const Json again = core::parse_json_or_discarded(core::read_file(sync_file()))["items"];
  ASSERT_EQ(again.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(again[i]["external_id"], rows[i]["external_id"]);

  // The sync route answers the file; no token anywhere in it.
  Json synced = get_json(*backend_, "/api/orchestrator/projects/demo/tracker:sync");
  // The sync route must return exactly the items stored in the file.
  EXPECT_EQ(synced["items"], again);
  const std::string text = core::read_file(sync_file());
  EXPECT_EQ(text.find(kPat), std::string::npos);
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

TEST_P(TrackerPushE2E, TheAgentReadsVelocityAndMovesAPushedStory) {
  start();
  Json pushed = push();
  ASSERT_EQ(pushed["ok"], true) << pushed.dump();
  // Row 2 is S-1, the story the agent moves below.
  const std::string story_id = pushed["items"][2]["external_id"];

  // The first model reply asks for three tools at once. S-9 was never in the plan, so that call
  // must fail with a reason. The second reply ends the turn, so the provider sees exactly two
  // requests.
  provider_.enqueue(FakeReply::tools(
      {FakeToolCall{"v", "tracker_velocity", Json{{"window_sprints", 2}}.dump()},
       FakeToolCall{"s", "tracker_set_state", Json{{"local_id", "S-1"}, {"state", "done"}, {"comment", "merged"}}.dump()},
       FakeToolCall{"u", "tracker_set_state", Json{{"local_id", "S-9"}, {"state", "done"}}.dump()}}));
  provider_.enqueue(FakeReply::text("Moved."));
  chat(*backend_, Json{{"thread_id", "trk"}, {"text", "estimate and move"}, {"project_id", "demo"}});
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request carries the results of the three tool calls, keyed by the ids v, s and u.
  auto results = tool_results_in(requests.back());

  EXPECT_EQ(results["v"]["available"], true) << results["v"].dump();
  // The two seeded sprints closed 4 and 8 points, so the mean over the two-sprint window is (4 +
  // 8) / 2 = 6.
  EXPECT_EQ(results["v"]["samples"], (Json::array({4.0, 8.0})));
  EXPECT_EQ(results["v"]["mean_per_sprint"], 6.0);

  EXPECT_EQ(results["s"]["ok"], true) << results["s"].dump();
  EXPECT_EQ(results["s"]["external_id"], story_id);
  EXPECT_EQ(results["u"]["ok"], false);
  EXPECT_EQ(results["u"]["reason"], "local_id 'S-9' not found in tracker-sync.json; item may not have been pushed yet.");

  // The state "done" is expected as Closed on Azure and as status Done on the GitHub board. The
  // comment lands in the work item's history on Azure and among the issue's comments on GitHub.
  if (azure()) {
    auto story = azure_.work_item(std::stoll(story_id));
    ASSERT_TRUE(story);
    EXPECT_EQ(story->fields["System.State"], "Closed");
    EXPECT_EQ(story->history, std::vector<std::string>{"merged"});
  } else {
    EXPECT_EQ(github_.item_value(board_, kRepo, std::stoll(story_id), "Status"), "Done");
    auto story = github_.issue(kRepo, std::stoll(story_id));
    ASSERT_TRUE(story);
    EXPECT_EQ(story->comments, std::vector<std::string>{"merged"});
  }
}

// The name generator turns the parameter into a readable suffix for each test name: Azure or
// GitHub.
INSTANTIATE_TEST_SUITE_P(Trackers, TrackerPushE2E, ::testing::Values("azure-devops", "github-projects"),
                         [](const auto& info) { return info.param == "azure-devops" ? std::string("Azure") : std::string("GitHub"); });

}  // namespace
}  // namespace corvantis::testing
