// The tracker tools as the model calls them: their definitions, argument checks, and answers through
// a tracker stand-in installed in a registry of the test's own.
#include "corvantis/agent/tools/tracker_tools.h"

#include <gtest/gtest.h>

#include "trackers/recording_tracker.h"

namespace corvantis::agent {
namespace {

using core::Json;

// Installs a recording tracker under "demo" in the test's own registry. call() builds the tool set
// anew for each call, so each call can pass a different project, or none.
class TrackerToolsTest : public ::testing::Test {
 protected:
  TrackerToolsTest() { registry_.set_tracker("demo", tracker_); }

  Json call(const std::optional<std::string>& project, const std::string& name, const Json& args) {
    // The tool is found by its definition name. A missing name fails the test and returns null
    // JSON.
    for (const auto& tool : make_tracker_tools(project, registry_, [] { return nullptr; }))
      if (tool->definition().name == name) return tool->invoke(args, ctx_);
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }

  trackers::TrackerRegistry registry_{[] { return nullptr; }};
  std::shared_ptr<trackers::RecordingTracker> tracker_ = std::make_shared<trackers::RecordingTracker>();
  ToolContext ctx_;
};

TEST_F(TrackerToolsTest, DefinitionsNameTheirArguments) {
  auto tools = make_tracker_tools("demo", registry_, nullptr);
  // Order matters: velocity first, set_state second. The schema's window default of 6 is what a
  // call without that argument uses.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->definition().name, "tracker_velocity");
  EXPECT_EQ(tools[0]->definition().input_schema["properties"]["window_sprints"]["default"], 6);
  EXPECT_EQ(tools[1]->definition().name, "tracker_set_state");
  EXPECT_EQ(tools[1]->definition().input_schema["required"], (Json::array({"local_id", "state"})));
}

TEST_F(TrackerToolsTest, VelocityAnswersForTheBoundProjectAndChecksItsArguments) {
  // window_sprints given as the string "4" is accepted and returned as the number 4;
  // mean_per_sprint is whatever the recording tracker answers.
  Json velocity = call("demo", "tracker_velocity", Json{{"team", "Core"}, {"window_sprints", "4"}});
  EXPECT_EQ(velocity["available"], true);
  EXPECT_EQ(velocity["team"], "Core");
  EXPECT_EQ(velocity["window_sprints"], 4);
  EXPECT_EQ(velocity["mean_per_sprint"], 4.0);

  // Without a project the answer is a structured "not available" result, still carrying the
  // default window of 6, not an error.
  Json none = call(std::nullopt, "tracker_velocity", Json::object());
  EXPECT_EQ(none["available"], false);
  EXPECT_EQ(none["reason"], "no project context");
  EXPECT_EQ(none["window_sprints"], 6);

  // A non-integer number, a non-numeric string and a non-string team each produce an error key.
  for (const Json& bad : {Json{{"window_sprints", 2.5}}, Json{{"window_sprints", "six"}}, Json{{"team", 3}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_TRUE(call("demo", "tracker_velocity", bad).contains("error"));
  }
}

TEST_F(TrackerToolsTest, SetStateRefusesMissingArgumentsWithoutCallingTheTracker) {
  // Checks run in order: local_id, then state, then the project. The tracker's empty moves list at
  // the end shows none of these reached it.
  EXPECT_EQ(call("demo", "tracker_set_state", Json{{"state", "doing"}}), (Json{{"ok", false}, {"reason", "local_id is required"}}));
  EXPECT_EQ(call("demo", "tracker_set_state", Json{{"local_id", "S-1"}}), (Json{{"ok", false}, {"reason", "state is required"}}));
  EXPECT_EQ(call(std::nullopt, "tracker_set_state", Json{{"local_id", "S-1"}, {"state", "doing"}}),
            (Json{{"ok", false}, {"reason", "no project context"}}));
  // No framework to find the sync file in: the tracker is never asked.
  Json answer = call("demo", "tracker_set_state", Json{{"local_id", "S-1"}, {"state", "doing"}});
  EXPECT_EQ(answer["ok"], false);
  // rfind with position 0 is a prefix test: the reason must start with the sync-file message.
  EXPECT_EQ(answer["reason"].get<std::string>().rfind("could not read tracker-sync.json", 0), 0u);
  EXPECT_TRUE(tracker_->moves().empty());
}

}  // namespace
}  // namespace corvantis::agent
