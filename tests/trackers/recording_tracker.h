// A tracker stand-in for the tests of what stands on the contract (the push routine, the tool
// answers), installed as a registry override. Thread-safe.
#pragma once

#include <mutex>

#include "corvantis/trackers/tracker_adapter.h"

namespace corvantis::trackers {

using core::Json;

// Answers every push with one row per item: the item titled "fails" gets an error, the others a
// tracker id; velocity is two sprints of 3 and 5 points; remembers the plans it was given and the
// state moves asked of it.
class RecordingTracker final : public TrackerAdapter {
 public:
  std::string name() const override { return "azure-devops"; }
  std::vector<std::string> required_env_vars() const override { return {}; }
  Json health() override { return Json{{"available", true}, {"provider", name()}}; }
  std::vector<Iteration> list_iterations(const std::optional<std::string>&) override { return {}; }
  std::vector<WorkItem> list_closed_work_items(core::SystemTime, WorkItemKind, int) override { return {}; }
  VelocitySummary compute_velocity(const std::optional<std::string>& team, int window_sprints) override {
    std::lock_guard lock(mutex_);
    if (refuse_) throw TrackerError("azure-devops GET _apis/work/teamsettings/iterations -> 401", 401);
    return VelocitySummary{true, team, window_sprints, {3, 5}, 4.0, std::nullopt};
  }
  std::optional<std::string> link_to_repo(const std::string&) override { return std::nullopt; }
  Json set_state(const std::string& external_id, const std::string& state, const std::optional<std::string>&) override {
    std::lock_guard lock(mutex_);
    moves_.push_back(external_id + ":" + state);
    if (state == "nowhere") throw TrackerError("azure-devops: unknown state token 'nowhere'", 400);
    return Json{{"ok", true}, {"external_id", external_id}, {"state", state}, {"changed", true}};
  }

  PushResult push_plan(const PushPlan& plan, bool dry_run) override {
    std::lock_guard lock(mutex_);
    if (refuse_) throw TrackerError("azure-devops: missing AZURE_DEVOPS_PAT (stored secret)", 412);
    plans_.push_back(plan);
    PushResult result{name(), {}, {}, dry_run};
    for (const auto& item : plan.items) {
      PushResultItem row{item.local_id, std::nullopt, std::nullopt, item.kind};
      if (item.title == "fails")
        row.error = "azure-devops POST _apis/wit/wiql -> 500";
      else if (!dry_run)
        row.external_id = std::to_string(100 + plans_.size()), row.url = "https://x/" + *row.external_id;
      result.add(row);
    }
    return result;
  }

  // Every later push and velocity lookup fails with a TrackerError.
  void refuse() {
    std::lock_guard lock(mutex_);
    refuse_ = true;
  }
  std::vector<PushPlan> plans() const {
    std::lock_guard lock(mutex_);
    return plans_;
  }
  // "<external id>:<state>" per set_state call.
  std::vector<std::string> moves() const {
    std::lock_guard lock(mutex_);
    return moves_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PushPlan> plans_;
  std::vector<std::string> moves_;
  bool refuse_ = false;
};

}  // namespace corvantis::trackers
