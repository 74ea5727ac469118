// The tracker push and sync endpoints through a real server and HTTP client: the body's validation,
// the tracker stand-in as the registry's override, the real framework adapter with a recording tool
// for the project root, and the real sync file.
#include "corvantis/orchestrator/tracker_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/scoped_env.h"
#include "corvantis/core/files.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/trackers/sync_file.h"
#include "fakes/framework_recording_tool.h"
#include "fakes/server_harness.h"
#include "trackers/recording_tracker.h"

namespace corvantis::orchestrator {
namespace {

using core::Json;
using trackers::RecordingTracker;

class TrackerRoutesTest : public ::testing::Test {
 protected:
  // The recording tracker is set as the registry's tracker for "demo", so pushes reach it. The
  // tool's default reply gives the project root where the sync file lives.
  TrackerRoutesTest() {
    env_.unset("BMAD_SECRETS_PROVIDER");
    tool_.reply_default({Json{{"project", {{"slug", "demo"}, {"local_path", project_.path().string()}}}, {"phases", Json::array()}}.dump(), "", 0});
    registry_.set_tracker("demo", tracker_);
    // The activity hooks start empty and are filled below, before the deps are moved into the
    // routes.
    TrackerRouteDeps deps{&registry_, [this] { return framework_; }, {}};
    deps.activity.record_usage = [this](const std::string& action, const Json& scope) {
      std::lock_guard lock(mutex_);
      usage_.push_back(Json{{"action", action}, {"scope", scope}});
    };
    // The event is recorded before the throw, so tests can check its properties while the push
    // still answers normally.
    deps.activity.capture = [this](const std::string& event, const Json& properties) {
      std::lock_guard lock(mutex_);
      events_.push_back(Json{{"event", event}, {"properties", properties}});
      throw std::runtime_error("analytics is down");  // never reaches the client
    };
    register_tracker_routes(router_, std::move(deps));
    server_ = std::make_unique<testing::RunningServer>(router_);
  }

  // A push is a JSON POST to /projects/<slug>/tracker:push, and a sync read is a GET of
  // /tracker:sync on the same project.
  testing::ClientResponse post(const std::string& slug, const Json& body) {
    return testing::send_request("POST", server_->url("/projects/" + slug + "/tracker:push"),
                                 {{"Content-Type", "application/json"}}, body.dump());
  }
  testing::ClientResponse sync(const std::string& slug) {
    return testing::send_request("GET", server_->url("/projects/" + slug + "/tracker:sync"));
  }

  testing::ScopedEnv env_;
  testing::TempDir project_;
  testing::RecordingTool tool_;
  std::shared_ptr<framework::FrameworkAdapter> framework_ =
      std::make_shared<framework::BmadAdapter>(framework::BmadLocation{tool_.path(), std::nullopt});
  // The registry resolves projects through the same framework lookup as the routes, so both see
  // the recording tool.
  trackers::TrackerRegistry registry_{[this] { return framework_; }};
  std::shared_ptr<RecordingTracker> tracker_ = std::make_shared<RecordingTracker>();
  http::Router router_;
  std::unique_ptr<testing::RunningServer> server_;
  std::mutex mutex_;
  std::vector<Json> usage_, events_;
};

TEST_F(TrackerRoutesTest, APushAnswersItsRowsWritesTheSyncFileAndReportsTheAction) {
  const Json body{{"items", Json::array({Json{{"local_id", "E-1"}, {"kind", "Epic"}, {"title", "Billing"}},
                                         Json{{"local_id", "S-1"}, {"kind", "User Story"}, {"title", "Invoice"},
                                              {"parent_local_id", "E-1"}, {"story_points", 3}, {"tags", {"api"}}}})},
                  {"area_path", "Team\\Area"},
                  {"notes", "first cut"}};
  auto response = post("demo", body);
  ASSERT_EQ(response.status, 200) << response.body;
  Json answer = Json::parse(response.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["slug"], "demo");
  // The provider name is the recorded tracker's. The kind "User Story" comes back normalized as
  // "story".
  EXPECT_EQ(answer["provider"], "azure-devops");
  EXPECT_EQ(answer["dry_run"], false);
  ASSERT_EQ(answer["items"].size(), 2u);
  EXPECT_EQ(answer["items"][1]["kind"], "story");
  EXPECT_EQ(answer["errors"], Json::array());
  EXPECT_EQ(answer["sync_path"], trackers::sync_path(project_.path()).string());
  EXPECT_EQ(answer["sync"], trackers::read_sync(project_.path()));

  // What reached the tracker: the items only, with their fields.
  auto plans = tracker_->plans();
  ASSERT_EQ(plans.size(), 1u);
  // The body's area_path does not reach the plan: only the items do. story_points 3 arrives as
  // 3.0.
  EXPECT_EQ(plans[0].area_path, std::nullopt);
  ASSERT_EQ(plans[0].items.size(), 2u);
  EXPECT_EQ(plans[0].items[1].parent_local_id, "E-1");
  EXPECT_EQ(plans[0].items[1].story_points, 3.0);
  EXPECT_EQ(plans[0].items[1].tags, std::vector<std::string>{"api"});

  std::lock_guard lock(mutex_);
  ASSERT_EQ(usage_.size(), 1u);
  // The usage record names the project as project_id and counts item_count. The analytics event
  // uses slug and items_count instead.
  EXPECT_EQ(usage_[0], (Json{{"action", "tracker.push"}, {"scope", {{"project_id", "demo"}, {"item_count", 2}, {"dry_run", false}}}}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["event"], "tracker_pushed");
  EXPECT_EQ(events_[0]["properties"], (Json{{"slug", "demo"}, {"provider", "azure-devops"}, {"items_count", 2},
                                            {"errors_count", 0}, {"ok", true}, {"dry_run", false}}));

  // A later GET returns the same document that the push answered in "sync".
  auto read = sync("demo");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(Json::parse(read.body), answer["sync"]);
}

TEST_F(TrackerRoutesTest, BadBodiesAndRefusedPlansAnswerTheirStatus) {
  struct Case {
    Json body;
    long status;
    Json detail;  // null: only the status is checked
  };
  // 422 covers shape errors: no items, null items, a missing local_id, a string for story_points
  // and a non-boolean dry_run. 400 covers an empty list or a kind outside epic, feature and story.
  const Case cases[] = {
      {Json::object(), 422, nullptr},
      {Json{{"items", nullptr}}, 422, nullptr},
      {Json{{"items", Json::array({Json{{"kind", "epic"}, {"title", "x"}}})}}, 422, nullptr},
      {Json{{"items", Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}, {"title", "x"}, {"story_points", "many"}}})}}, 422, nullptr},
      {Json{{"items", Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}, {"title", "x"}}})}, {"dry_run", "perhaps"}}, 422, nullptr},
      {Json{{"items", Json::array()}}, 400, "no items to push"},
      {Json{{"items", Json::array({Json{{"local_id", "T-1"}, {"kind", "task"}, {"title", "x"}}})}}, 400,
       "invalid plan item 'T-1': kind 'task' not in ['epic', 'feature', 'story']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto response = post("demo", c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (!c.detail.is_null()) {
      EXPECT_EQ(Json::parse(response.body)["detail"], c.detail);
    }
  }
  // A 422 names the field inside the list.
  auto response = post("demo", Json{{"items", Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}}})}});
  // The 422 location runs through the list index, here item 0's missing title.
  EXPECT_EQ(Json::parse(response.body)["detail"][0]["loc"], (Json::array({"body", "items", 0, "title"})));
  // None of the rejected bodies produced a plan at the tracker.
  EXPECT_TRUE(tracker_->plans().empty());

  // A refusing tracker turns the push into a 412 with its message, and no sync file is created.
  tracker_->refuse();
  response = post("demo", Json{{"items", Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}, {"title", "x"}}})}});
  EXPECT_EQ(response.status, 412);
  EXPECT_EQ(Json::parse(response.body)["detail"], "azure-devops: missing AZURE_DEVOPS_PAT (stored secret)");
  EXPECT_FALSE(std::filesystem::exists(trackers::sync_path(project_.path())));
}

TEST_F(TrackerRoutesTest, ADryRunLeavesTheFileAndAnUnreadableFileReadsAsEmpty) {
  // A sync file that is not JSON reads back as the empty sync document instead of an error.
  std::filesystem::create_directories(project_.path() / "_bmad-output");
  core::atomic_write(trackers::sync_path(project_.path()), "{not json");
  auto read = sync("demo");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(Json::parse(read.body), trackers::empty_sync_document());

  // A dry run answers dry_run true and leaves the sync file's bytes exactly as they were.
  auto response = post("demo", Json{{"items", Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}, {"title", "x"}}})},
                                    {"dry_run", true}});
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(Json::parse(response.body)["dry_run"], true);
  EXPECT_EQ(core::read_file(trackers::sync_path(project_.path())), "{not json");
}

TEST_F(TrackerRoutesTest, ConcurrentPushesOfOneProjectLoseNoRow) {
  constexpr int kPushes = 6;
  std::vector<std::thread> threads;
  std::vector<long> statuses(kPushes);
  // Each thread stores only its own status slot and pushes a distinct local_id. All six ids in the
  // final file show that no push's rows were overwritten by another's.
  for (int i = 0; i < kPushes; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = post("demo", Json{{"items", Json::array({Json{{"local_id", "E-" + std::to_string(i)},
                                                                  {"kind", "epic"}, {"title", "t"}}})}})
                        .status;
    });
  for (auto& t : threads) t.join();
  for (long status : statuses) EXPECT_EQ(status, 200);
  std::set<std::string> ids;
  const Json document = trackers::read_sync(project_.path());
  for (const Json& row : document["items"]) ids.insert(row["local_id"]);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kPushes));
}

TEST_F(TrackerRoutesTest, AnUnknownProjectIsNotFoundOnSync) {
  // A tool exiting 1 makes sync a 404 whose detail contains "not found".
  tool_.reply_default({"", "project 'ghost' not found", 1});
  auto response = sync("ghost");
  EXPECT_EQ(response.status, 404);
  EXPECT_NE(Json::parse(response.body)["detail"].get<std::string>().find("not found"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::orchestrator
