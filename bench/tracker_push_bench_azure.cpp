// What a user on a real network sees when a sprint plan goes to Azure DevOps Boards: a 200-item plan
// (10 epics x 3 features x 5-6 stories) pushed to the Boards fake with an added delay per request,
// first into an empty project and then again unchanged. Prints the requests sent and the wall time of
// each push; exits non-zero when the re-push created or changed anything, or a row failed.
//
//   tracker_push_bench_azure [delay_ms=50]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvantis/core/env.h"
#include "corvantis/trackers/azure_devops_adapter.h"
#include "fakes/fake_azure_boards.h"

namespace {

using namespace corvantis;
using Clock = std::chrono::steady_clock;

// The fake and the adapter's settings get the same PAT, and the same org and project, so the fake
// accepts the adapter's requests.
constexpr const char* kBenchPat = "bench-pat";

// Each epic is appended before its features and each feature before its stories; a child names its
// parent through parent_local_id, which holds the parent's local_id.
trackers::PushPlan bench_plan() {
  trackers::PushPlan plan;
  auto add = [&](std::string id, trackers::WorkItemKind kind, std::string title, std::optional<std::string> parent) {
    trackers::PushPlanItem item;
    item.local_id = std::move(id);
    item.kind = kind;
    item.title = std::move(title);
    item.parent_local_id = std::move(parent);
    // Only stories carry points, a fixed 3 each.
    if (kind == trackers::WorkItemKind::Story) item.story_points = 3;
    plan.items.push_back(std::move(item));
  };
  int story = 0;
  for (int e = 1; e <= 10; ++e) {
    std::string epic = "E-" + std::to_string(e);
    add(epic, trackers::WorkItemKind::Epic, "Epic " + std::to_string(e), std::nullopt);
    for (int f = 1; f <= 3; ++f) {
      std::string feature = epic + "-F" + std::to_string(f);
      add(feature, trackers::WorkItemKind::Feature, "Feature " + std::to_string(f) + " of epic " + std::to_string(e), epic);
      // Features are numbered 1 to 30 across the plan by (e - 1) * 3 + f: numbers 1 to 10 get 6
      // stories (60) and 11 to 30 get 5 (100), so with 10 epics and 30 features the plan holds 200
      // items.
      const int stories = (e - 1) * 3 + f <= 10 ? 6 : 5;  // 160 stories in all
      for (int s = 1; s <= stories; ++s)
        add("S-" + std::to_string(++story), trackers::WorkItemKind::Story, "Story " + std::to_string(s) + " of " + feature, feature);
    }
  }
  return plan;
}

struct PushFigures {
  std::size_t requests = 0;
  double seconds = 0;
  int creates = 0;
  int updates = 0;
  std::size_t skipped = 0;
  std::size_t errors = 0;
};

// The fake's request log and counters grow across both pushes, so each figure is the difference
// from its value just before this push. The same adapter object serves both pushes.
PushFigures timed_push(trackers::AzureDevOpsAdapter& adapter, testing::FakeAzureBoards& boards, const trackers::PushPlan& plan) {
  const std::size_t requests_before = boards.requests().size();
  const auto counters_before = boards.counters();
  const auto start = Clock::now();
  trackers::PushResult result = adapter.push_plan(plan, false);
  PushFigures figures;
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.requests = boards.requests().size() - requests_before;
  figures.creates = boards.counters().creates - counters_before.creates;
  figures.updates = boards.counters().updates - counters_before.updates;
  // A row counts as skipped when its mapping says so; an unchanged re-push must report all 200
  // rows this way.
  for (const auto& row : result.mappings) figures.skipped += row.skipped ? 1 : 0;
  figures.errors = result.errors.size();
  return figures;
}

void print(const char* label, const PushFigures& f) {
  std::printf("%-8s requests %4zu  wall %6.2f s  created %3d  changed %d  skipped %3zu  errors %zu\n", label, f.requests,
              f.seconds, f.creates, f.updates, f.skipped, f.errors);
}

}  // namespace

int main(int argc, char** argv) {
  // std::atoi gives 0 for text that is not a number, which sets a 0 ms delay.
  const int delay_ms = argc > 1 ? std::atoi(argv[1]) : 50;
  testing::FakeAzureBoards boards("bench", kBenchPat);
  boards.add_project("Plan");
  boards.set_delay(std::chrono::milliseconds(delay_ms));
  // Points the Azure DevOps base URL setting at the fake before the adapter is built or used.
  core::Env::set("CORVANTIS_AZURE_DEVOPS_BASE_URL", boards.base_url());

  trackers::AzureDevOpsSettings settings;
  settings.org = "bench";
  settings.project = "Plan";
  settings.pat = kBenchPat;
  settings.area_path = "Plan";
  trackers::AzureDevOpsAdapter adapter(settings);

  const trackers::PushPlan plan = bench_plan();
  std::printf("plan: %zu items, %d ms added per request\n", plan.items.size(), delay_ms);
  PushFigures first = timed_push(adapter, boards, plan);
  print("first", first);
  PushFigures again = timed_push(adapter, boards, plan);
  print("re-push", again);

  // The first push must create exactly one work item per plan row; the re-push must create and
  // change nothing and report every row as skipped, and neither may have errors. The cast lets the
  // int creates count be compared with the size.
  const bool sound = first.errors == 0 && first.creates == static_cast<int>(plan.items.size()) && again.errors == 0 &&
                     again.creates == 0 && again.updates == 0 && again.skipped == plan.items.size();
  if (!sound) std::fprintf(stderr, "FAILED: the re-push must create and change nothing, and no row may fail\n");
  return sound ? 0 : 1;
}
