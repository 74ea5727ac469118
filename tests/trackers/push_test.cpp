// The shared push routine: the plan through a tracker stand-in installed as the registry's override,
// the project root through the real framework adapter and a recording framework tool, and the real
// sync file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/core/files.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/trackers/push.h"
#include "corvantis/trackers/sync_file.h"
#include "fakes/framework_recording_tool.h"
#include "trackers/recording_tracker.h"

namespace corvantis::trackers {
namespace {

using core::Json;
using ::testing::ElementsAre;

// Parses the plan and checks that any TrackerError carries status 400, returning its message. It
// returns "" when parsing succeeds, which no refusal case expects.
std::string error_of(const Json& raw) {
  try {
    plan_items_from_json(raw);
  } catch (const TrackerError& e) {
    EXPECT_EQ(e.status_code(), 400);
    return e.what();
  }
  return "";
}

TEST(PlanItems, KindsAreNormalisedAndBadItemsRefused) {
  struct Case {
    Json item;
    const char* kind;   // the normalised kind, or "" when refused
    // Exact message expected when the item is refused; ignored otherwise.
    const char* error;
  };
  // Kinds match case-insensitively after trimming, so " User Story " becomes story, and "Product
  // Backlog Item" and "Requirement" also become story. A missing or null key is reported by its
  // quoted name after the item's JSON dump; items that have a local_id are named by it.
  const Case cases[] = {
      {Json{{"local_id", "S-1"}, {"kind", " User Story "}, {"title", "t"}}, "story", ""},
      {Json{{"local_id", "S-1"}, {"kind", "Product Backlog Item"}}, "story", ""},
      {Json{{"local_id", "S-1"}, {"kind", "Requirement"}}, "story", ""},
      {Json{{"local_id", "E-1"}, {"kind", "EPIC"}}, "epic", ""},
      {Json{{"local_id", "F-1"}, {"kind", "feature"}}, "feature", ""},
      {Json{{"local_id", "T-1"}, {"kind", "Task"}}, "", "invalid plan item 'T-1': kind 'Task' not in ['epic', 'feature', 'story']"},
      {Json{{"kind", "story"}, {"title", "x"}}, "", R"(invalid plan item {"kind": "story", "title": "x"}: 'local_id')"},
      {Json{{"local_id", "S-1"}, {"kind", nullptr}}, "", R"(invalid plan item {"local_id": "S-1", "kind": null}: 'kind')"},
      {Json{{"local_id", "S-1"}, {"kind", "story"}, {"story_points", "lots"}}, "", R"(invalid plan item 'S-1': story_points "lots" is not a number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.dump());
    // An empty kind string selects the refusal branch.
    if (*c.kind) {
      auto items = plan_items_from_json(Json::array({c.item}));
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(to_string(items[0].kind), c.kind);
    } else {
      EXPECT_EQ(error_of(Json::array({c.item})), c.error);
    }
  }
  // An empty array and an array with no object entries give the same refusal, so non-object
  // entries are skipped rather than refused.
  EXPECT_EQ(error_of(Json::array()), "no items to push");
  EXPECT_EQ(error_of(Json::array({"E-1", 3, nullptr})), "no items to push");
}

// The non-object "skipped" entry is dropped. Numeric local_id 17 becomes "17", the null title and
// the absent description become "", string "5" becomes 5.0, and a tags string becomes a
// one-element list.
TEST(PlanItems, FieldsBecomeTextAndAStringOfTagsIsOneTag) {
  auto items = plan_items_from_json(Json::array(
      {"skipped", Json{{"local_id", 17}, {"kind", "story"}, {"title", nullptr}, {"parent_local_id", "E-1"}, {"story_points", "5"},
                       {"iteration_path", "Sprint 2"}, {"tags", "backend"}}}));
  ASSERT_EQ(items.size(), 1u);
  const PushPlanItem& item = items[0];
  EXPECT_EQ(item.local_id, "17");
  EXPECT_EQ(item.title, "");
  EXPECT_EQ(item.description, "");
  EXPECT_EQ(item.parent_local_id, "E-1");
  EXPECT_EQ(item.story_points, 5.0);
  EXPECT_EQ(item.iteration_path, "Sprint 2");
  EXPECT_THAT(item.tags, ElementsAre("backend"));
}

// Unsetting BMAD_SECRETS_PROVIDER keeps the host environment out of the run. The tool's default
// reply names the temp dir as demo's local_path, so the sync file lands there. The override makes
// "demo" resolve to tracker_.
class PushTest : public ::testing::Test {
 protected:
  PushTest() {
    env_.unset("BMAD_SECRETS_PROVIDER");
    tool_.reply_default({Json{{"project", {{"slug", "demo"}, {"local_path", project_.path().string()}}}, {"phases", Json::array()}}.dump(), "", 0});
    registry_.set_tracker("demo", tracker_);
  }

  // Every test pushes for the slug "demo", which is the one the fixture wires up.
  Json push(const Json& items, bool dry_run) { return push_to_tracker("demo", items, dry_run, registry_, *framework_); }

  testing::ScopedEnv env_;
  testing::TempDir project_;
  testing::RecordingTool tool_;
  // Must be declared after tool_, because its initialiser reads tool_.path().
  std::shared_ptr<framework::FrameworkAdapter> framework_ =
      std::make_shared<framework::BmadAdapter>(framework::BmadLocation{tool_.path(), std::nullopt});
  TrackerRegistry registry_{[this] { return framework_; }};
  std::shared_ptr<RecordingTracker> tracker_ = std::make_shared<RecordingTracker>();
};

// On the first push, E-1 gets id 101 (100 plus one recorded plan) and S-1, titled "fails", gets an
// error. ok is false because of that error, yet both rows are returned. The answer embeds the sync
// file as read back from disk.
TEST_F(PushTest, APushRecordsItsRowsAndAFailedRePushKeepsTheTrackerId) {
  const Json items = Json::array({Json{{"local_id", "E-1"}, {"kind", "Epic"}, {"title", "Epic"}},
                                  Json{{"local_id", "S-1"}, {"kind", "story"}, {"title", "fails"}, {"parent_local_id", "E-1"}}});
  Json answer = push(items, false);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["slug"], "demo");
  EXPECT_EQ(answer["provider"], "azure-devops");
  EXPECT_EQ(answer["dry_run"], false);
  EXPECT_EQ(answer["items"].size(), 2u);
  EXPECT_EQ(answer["errors"], Json::array({Json{{"local_id", "S-1"}, {"kind", "story"}, {"error", "azure-devops POST _apis/wit/wiql -> 500"}}}));
  EXPECT_EQ(answer["sync_path"], sync_path(project_.path()).string());
  EXPECT_EQ(answer["sync"], read_sync(project_.path()));
  EXPECT_EQ(find_external_id(answer["sync"], "E-1"), "101");

  // The epic fails this time: its id survives and the failure is recorded beside it.
  answer = push(Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}, {"title", "fails"}}}), false);
  // The re-push returns an error for E-1, but the row keeps the external_id and url stored by the
  // first push, with the error written beside them.
  const Json& row = answer["sync"]["items"][0];
  EXPECT_EQ(row["external_id"], "101");
  EXPECT_EQ(row["url"], "https://x/101");
  EXPECT_EQ(row["error"], "azure-devops POST _apis/wit/wiql -> 500");
}

// The dry run gives E-2 no id and reports ok because no row failed. The answer still carries the
// current sync contents, and the file's bytes stay identical.
TEST_F(PushTest, ADryRunLeavesTheSyncFileUntouched) {
  push(Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}, {"title", "Epic"}}}), false);
  const std::string before = core::read_file(sync_path(project_.path()));
  Json answer = push(Json::array({Json{{"local_id", "E-2"}, {"kind", "epic"}, {"title", "Other"}}}), true);
  EXPECT_EQ(answer["dry_run"], true);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["items"][0]["local_id"], "E-2");
  EXPECT_EQ(answer["sync"], read_sync(project_.path()));
  EXPECT_EQ(core::read_file(sync_path(project_.path())), before);
}

// The routine passes the tracker only the items, so area_path and notes stay unset.
TEST_F(PushTest, TheTrackerSeesOnlyTheItemsAndItsRefusalKeepsItsStatus) {
  push(Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}, {"title", "Epic"}}}), false);
  auto plans = tracker_->plans();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].area_path, std::nullopt);
  EXPECT_EQ(plans[0].notes, std::nullopt);

  // From here on push_plan throws 412 before recording anything, and the routine rethrows it with
  // that status unchanged.
  tracker_->refuse();
  try {
    push(Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}}}), false);
    ADD_FAILURE() << "no error";
  } catch (const TrackerError& e) {
    EXPECT_EQ(e.status_code(), 412);
  }
  // A plan refused before the tracker is asked never reaches it.
  EXPECT_THROW(push(Json::array({Json{{"local_id", "T-1"}, {"kind", "task"}}}), false), TrackerError);
  // Only the first successful plan was ever recorded.
  EXPECT_EQ(tracker_->plans().size(), 1u);
}

// Clearing the override leaves demo without a tracker. The push is refused with 409 before any
// sync file is created.
TEST_F(PushTest, AProjectWithoutATrackerIsRefusedWith409AndNothingIsWritten) {
  registry_.set_tracker("demo", nullptr);
  try {
    push(Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}}}), false);
    ADD_FAILURE() << "no error";
  } catch (const TrackerError& e) {
    EXPECT_EQ(e.status_code(), 409);
  }
  EXPECT_FALSE(std::filesystem::exists(sync_path(project_.path())));
}

}  // namespace
}  // namespace corvantis::trackers
