// A 200-item sprint plan (10 epics, 40 features, 150 stories with points and a sprint) pushed to the
// GitHub fake with an added delay per request, as a user on a real network would see it: the first
// push, then the same plan again at once (the search index has not caught up). Prints the requests
// sent and the wall time of each; exits with status 1 when the re-push created or changed anything,
// or when an item failed.
//
//   tracker_push_bench_github [delay_ms=50]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "corvantis/core/env.h"
#include "corvantis/trackers/github_projects_adapter.h"
#include "fakes/fake_github.h"

namespace {

using corvantis::testing::FakeGitHub;
using corvantis::testing::FakeGitHubCounters;
using corvantis::trackers::PushPlan;
using corvantis::trackers::PushPlanItem;
using corvantis::trackers::WorkItemKind;
using Clock = std::chrono::steady_clock;

// The fake and every adapter use this token; kRepo is both the repository added to the fake and
// the one the settings name.
constexpr const char* kToken = "ghp_bench_token";
constexpr const char* kRepo = "acme/web";

// Epics are appended first, then features, then stories, so each parent precedes its children. F f
// hangs under E(f % 10), four features per epic; S s hangs under F(s % 40), so F0 to F29 get 4
// stories and F30 to F39 get 3.
PushPlan bench_plan() {
  PushPlan plan;
  auto add = [&](std::string id, WorkItemKind kind, std::string title, std::optional<std::string> parent) {
    PushPlanItem item;
    item.local_id = std::move(id);
    item.kind = kind;
    item.title = std::move(title);
    item.description = "Bench item " + item.local_id + ".";
    item.parent_local_id = std::move(parent);
    // Points and sprint come from the plan's size before this item is added: S0 finds 50 items, so
    // it gets 1 + 50 % 8 = 3 points and Sprint 1 + 50 % 3 = Sprint 3. Points span 1 to 8 and
    // sprints 1 to 3, the three sprints the board's iteration field holds.
    if (kind == WorkItemKind::Story) {
      item.story_points = 1 + plan.items.size() % 8;
      item.iteration_path = "Sprint " + std::to_string(1 + plan.items.size() % 3);
    }
    plan.items.push_back(std::move(item));
  };
  for (int e = 0; e < 10; ++e) add("E" + std::to_string(e), WorkItemKind::Epic, "Epic " + std::to_string(e), std::nullopt);
  for (int f = 0; f < 40; ++f)
    add("F" + std::to_string(f), WorkItemKind::Feature, "Feature " + std::to_string(f), "E" + std::to_string(f % 10));
  for (int s = 0; s < 150; ++s)
    add("S" + std::to_string(s), WorkItemKind::Story, "Story " + std::to_string(s), "F" + std::to_string(s % 40));
  return plan;
}

struct Run {
  double seconds = 0;
  FakeGitHubCounters delta;
  std::size_t errors = 0;
};

// A new adapter is built for every push, so nothing held inside an adapter carries from the first
// push to the second; only what the fake stores links them.
Run timed_push(FakeGitHub& github, const PushPlan& plan) {
  const FakeGitHubCounters before = github.counters();
  corvantis::trackers::GitHubProjectsSettings settings;
  settings.token = kToken;
  settings.owner = "acme";
  settings.project_number = 1;
  settings.repo = kRepo;
  corvantis::trackers::GitHubProjectsAdapter adapter(settings);
  const auto start = Clock::now();
  auto result = adapter.push_plan(plan, false);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.errors = result.errors.size();
  // Only the first error's text is printed; the count of all errors goes into the figures.
  if (!result.errors.empty()) std::fprintf(stderr, "first error: %s\n", result.errors[0].error->c_str());
  const FakeGitHubCounters after = github.counters();
  // Each counter is its difference across this push. The braces fill FakeGitHubCounters by
  // position, so this list must follow the order of its members.
  run.delta = FakeGitHubCounters{after.issues_created - before.issues_created, after.issues_updated - before.issues_updated,
                                 after.comments - before.comments,         after.items_added - before.items_added,
                                 after.field_sets - before.field_sets,     after.searches - before.searches,
                                 after.issue_lists - before.issue_lists,   after.graphql - before.graphql,
                                 after.requests - before.requests};
  return run;
}

void print(const char* name, const Run& run) {
  std::printf("%-16s %6d requests  %7.2f s  created %3d  updated %3d  board items added %3d  field writes %3d  errors %zu\n",
              name, run.delta.requests, run.seconds, run.delta.issues_created, run.delta.issues_updated, run.delta.items_added,
              run.delta.field_sets, run.errors);
}

}  // namespace

int main(int argc, char** argv) {
  const int delay_ms = argc > 1 ? std::atoi(argv[1]) : 50;
  FakeGitHub github(kToken);
  corvantis::core::Env::set("CORVANTIS_GITHUB_API_URL", github.base_url());
  github.add_repository(kRepo);
  // Owner "acme" and board number 1 are the ones the settings in timed_push name.
  const std::string board = github.add_board("acme", corvantis::testing::FakeGitHubOwner::Organization, 1, "Bench");
  github.add_status_field(board, "Status", {"Todo", "In Progress", "Done"});
  github.add_number_field(board, "Story Points");
  // The three sprint names match the iteration_path values the plan gives its stories.
  github.add_iteration_field(board, "Iteration", {{"", "Sprint 1", "2026-01-05", 14, false},
                                                  {"", "Sprint 2", "2026-01-19", 14, false},
                                                  {"", "Sprint 3", "2026-02-02", 14, false}});
  github.set_search_lag(-1);
  github.set_delay(std::chrono::milliseconds(delay_ms));

  const PushPlan plan = bench_plan();
  std::printf("GitHub Projects push of %zu items, %d ms added per request, search index lagging throughout\n",
              plan.items.size(), delay_ms);
  const Run first = timed_push(github, plan);
  print("first push", first);
  const Run again = timed_push(github, plan);
  print("unchanged re-push", again);

  // Searches, issue lists and GraphQL calls may still happen on the re-push; only issue writes,
  // board items added, field writes and comments count as changes.
  const bool unchanged = again.delta.issues_created == 0 && again.delta.issues_updated == 0 && again.delta.items_added == 0 &&
                         again.delta.field_sets == 0 && again.delta.comments == 0;
  // The first push is checked only for errors, not for how many issues it created.
  if (first.errors != 0 || again.errors != 0 || !unchanged) {
    std::fprintf(stderr, "FAIL: the re-push must succeed and create or change nothing\n");
    return 1;
  }
  return 0;
}
