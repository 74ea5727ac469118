// The tracker tools' answers, with the project root from the real framework adapter (a recording
// framework tool answers the status call) and the real sync file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/trackers/null_tracker.h"
#include "corvantis/trackers/sync_file.h"
#include "corvantis/trackers/tool_results.h"
#include "fakes/framework_recording_tool.h"
#include "trackers/recording_tracker.h"

namespace corvantis::trackers {
namespace {

class TrackerToolResultTest : public ::testing::Test {
 protected:
  TrackerToolResultTest() {
    env_.unset("BMAD_SECRETS_PROVIDER");
    tool_.reply_default({Json{{"project", {{"slug", "demo"}, {"local_path", project_.path().string()}}}, {"phases", Json::array()}}.dump(), "", 0});
  }

  Json set_state(const std::optional<std::string>& project, const std::string& local_id, const std::string& state) {
    return set_state_tool_result(project, local_id, state, std::nullopt, registry_, framework_source_);
  }

  testing::ScopedEnv env_;
  testing::TempDir project_;
  testing::RecordingTool tool_;
  std::shared_ptr<framework::FrameworkAdapter> framework_ =
      std::make_shared<framework::BmadAdapter>(framework::BmadLocation{tool_.path(), std::nullopt});
  FrameworkSource framework_source_ = [this] { return framework_; };
  TrackerRegistry registry_{framework_source_};
  std::shared_ptr<RecordingTracker> tracker_ = std::make_shared<RecordingTracker>();
};

TEST_F(TrackerToolResultTest, VelocityIsAlwaysAnAnswer) {
  EXPECT_EQ(velocity_tool_result(std::nullopt, "Team A", 4, registry_),
            (Json{{"available", false}, {"team", "Team A"}, {"window_sprints", 4}, {"samples", Json::array()},
                  {"mean_per_sprint", 0.0}, {"reason", "no project context"}}));
  // No tracker bound: the null tracker's reason.
  EXPECT_EQ(velocity_tool_result("demo", std::nullopt, 6, registry_)["reason"], kNoTrackerReason);

  registry_.set_tracker("demo", tracker_);
  Json answer = velocity_tool_result("demo", std::nullopt, 6, registry_);
  EXPECT_EQ(answer["available"], true);
  EXPECT_EQ(answer["samples"], Json::array({3.0, 5.0}));
  EXPECT_EQ(answer["mean_per_sprint"], 4.0);

  tracker_->refuse();
  answer = velocity_tool_result("demo", "Team A", 6, registry_);
  EXPECT_EQ(answer["available"], false);
  EXPECT_EQ(answer["team"], "Team A");
  EXPECT_EQ(answer["reason"], "azure-devops GET _apis/work/teamsettings/iterations -> 401 (status 401)");
}

TEST_F(TrackerToolResultTest, SetStateResolvesTheLocalIdThroughTheSyncFile) {
  registry_.set_tracker("demo", tracker_);
  merge_and_write(project_.path(), "azure-devops",
                  Json::array({Json{{"local_id", "E-01-S-02"}, {"external_id", "314"}}, Json{{"local_id", "E-01-S-03"}, {"external_id", nullptr}}}));

  EXPECT_EQ(set_state(std::nullopt, "E-01-S-02", "doing"), (Json{{"ok", false}, {"reason", "no project context"}}));
  EXPECT_EQ(set_state("demo", "E-01-S-02", "doing"), (Json{{"ok", true}, {"external_id", "314"}, {"state", "doing"}, {"changed", true}}));
  for (const char* never_pushed : {"E-01-S-03", "E-09"}) {
    EXPECT_EQ(set_state("demo", never_pushed, "done")["reason"],
              "local_id '" + std::string(never_pushed) + "' not found in tracker-sync.json; item may not have been pushed yet.");
  }
  EXPECT_EQ(set_state("demo", "E-01-S-02", "nowhere"),
            (Json{{"ok", false}, {"reason", "azure-devops: unknown state token 'nowhere'"}, {"status_code", 400}}));
  // Only the resolved ids reached the tracker.
  EXPECT_THAT(tracker_->moves(), ::testing::ElementsAre("314:doing", "314:nowhere"));

  tool_.reply_default({"", "no project 'demo'", 2});
  EXPECT_THAT(set_state("demo", "E-01-S-02", "done")["reason"].get<std::string>(),
              ::testing::StartsWith("could not read tracker-sync.json: "));
}

}  // namespace
}  // namespace corvantis::trackers
