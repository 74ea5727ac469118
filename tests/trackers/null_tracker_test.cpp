/*
 * Tests that NullTracker reports itself unavailable, returns empty reads and refuses every write
 * with 409 and kNoTrackerReason. They also test that the Jira and Linear placeholder adapters
 * refuse reads as well as writes, with 501 and a "<name>.<operation> not yet implemented" message.
 * status_of and message_of run a call and catch the TrackerError it throws.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvantis/trackers/null_tracker.h"

namespace corvantis::trackers {
namespace {

using core::Json;

// Returns 0 when the call does not throw, so a missing refusal fails the equality check instead of
// ending the test. Exceptions that are not a TrackerError propagate and fail the test.
int status_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const TrackerError& e) {
    return e.status_code();
  }
  return 0;
}

// Returns "" when nothing is thrown, which never equals an expected message.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const TrackerError& e) {
    return e.what();
  }
  return "";
}

TEST(NullTracker, ReadsNothingAndRefusesEveryWriteWith409) {
  NullTracker tracker;
  EXPECT_EQ(tracker.name(), "none");
  EXPECT_TRUE(tracker.required_env_vars().empty());
  EXPECT_EQ(tracker.health(), (Json{{"available", false}, {"provider", "none"}, {"reason", kNoTrackerReason}}));
  EXPECT_TRUE(tracker.list_iterations(std::nullopt).empty());
  // Even with a limit of 200, no items come back.
  EXPECT_TRUE(tracker.list_closed_work_items(core::now(), WorkItemKind::Story, 200).empty());
  EXPECT_EQ(tracker.link_to_repo("demo"), std::nullopt);

  // When unavailable, the summary still echoes the requested team and window of 4, with no samples
  // and a mean of 0.
  VelocitySummary v = tracker.compute_velocity("Team A", 4);
  EXPECT_FALSE(v.available);
  EXPECT_EQ(v.team, "Team A");
  EXPECT_EQ(v.window_sprints, 4);
  EXPECT_TRUE(v.samples.empty());
  EXPECT_EQ(v.mean_per_sprint, 0.0);
  EXPECT_EQ(v.reason, kNoTrackerReason);

  PushPlan plan{{PushPlanItem{"E-1", WorkItemKind::Epic, "Epic"}}};
  EXPECT_EQ(status_of([&] { tracker.push_plan(plan, false); }), 409);
  // A dry run is refused the same way as a real push.
  EXPECT_EQ(message_of([&] { tracker.push_plan(plan, true); }), kNoTrackerReason);
  EXPECT_EQ(status_of([&] { tracker.set_state("12", "done", std::nullopt); }), 409);
  EXPECT_EQ(kNoTrackerReason,
            "no tracker configured for this project; set one via `bmad tracker set <slug> <provider> --config @cfg.json`");
}

TEST(PlaceholderTrackers, AreUnavailableAndRefuseReadsAndWritesWith501) {
  JiraAdapter jira(Json{{"site", "x"}});
  LinearAdapter linear(std::nullopt);
  EXPECT_THAT(jira.required_env_vars(), ::testing::ElementsAre("JIRA_BASE_URL", "JIRA_EMAIL", "JIRA_API_TOKEN"));
  EXPECT_THAT(linear.required_env_vars(), ::testing::ElementsAre("LINEAR_API_KEY"));
  EXPECT_EQ(jira.config(), (Json{{"site", "x"}}));
  // Both adapters are driven through the PlaceholderTracker base, so the expected reason and
  // messages are built from whatever name() returns.
  for (PlaceholderTracker* tracker : {static_cast<PlaceholderTracker*>(&jira), static_cast<PlaceholderTracker*>(&linear)}) {
    const std::string p = tracker->name();
    SCOPED_TRACE(p);
    const std::string reason = p + " adapter not yet implemented";
    EXPECT_EQ(tracker->health(), (Json{{"available", false}, {"provider", p}, {"reason", reason}}));
    VelocitySummary v = tracker->compute_velocity(std::nullopt, 6);
    EXPECT_FALSE(v.available);
    EXPECT_EQ(v.reason, reason);
    EXPECT_EQ(tracker->link_to_repo("demo"), std::nullopt);

    // Unlike NullTracker, a placeholder also refuses the read calls, not only the writes.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"list_iterations", [&] { tracker->list_iterations(std::nullopt); }},
        {"list_closed_work_items", [&] { tracker->list_closed_work_items(core::now(), WorkItemKind::Story, 5); }},
        {"push_plan", [&] { tracker->push_plan(PushPlan{}, false); }},
        {"set_state", [&] { tracker->set_state("1", "done", std::nullopt); }},
    };
    for (const auto& [operation, call] : calls) {
      EXPECT_EQ(status_of(call), 501) << operation;
      // For push_plan the expected message is p + ".push_plan not yet implemented".
      EXPECT_EQ(message_of(call), p + "." + operation + " not yet implemented");
    }
  }
}

}  // namespace
}  // namespace corvantis::trackers
