// The approved sprint plan, _bmad-output/sprint-plan.json: any bytes as that file of a temporary
// project, read by the push after the business sign-off. The approval route runs for real (routes,
// plan reading, plan items, push, tracker-sync.json merge) over an in-process framework and tracker
// that record instead of running a tool or calling a service.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "corvantis/account/identity.h"
#include "corvantis/core/json.h"
#include "corvantis/framework/phase_table.h"
#include "corvantis/http/router.h"
#include "corvantis/orchestrator/routes.h"
#include "corvantis/trackers/registry.h"
#include "corvantis/trackers/sync_file.h"
#include "corvantis/trackers/tracker_adapter.h"
#include "fuzz_support.h"
#include "project_files_support.h"

namespace {

using namespace corvantis;
namespace fs = std::filesystem;
using core::Json;

// The framework as the sign-off sees it: one project at `root`, approvals and phase changes accepted.
class SignOffFramework final : public fuzz::RefusingFramework {
 public:
  explicit SignOffFramework(fs::path root) : root_(std::move(root)) {}
  // Every project id resolves to the same scratch root, so the approval route reads the
  // sprint-plan.json that the harness has just written there.
  std::string project_root(const std::string&) override { return root_.string(); }
  // The phases come from the library's own table rather than a made-up list, so the gate route
  // looks up the sign-off gate as it normally would.
  std::vector<framework::PhaseDescriptor> list_phases() override { return framework::bmad_phase_table(); }
  Json set_phase_status(const std::string&, const std::string&, const framework::PhaseStatusUpdate&) override {
    return Json{{"ok", true}};
  }
  Json record_approval(const std::string&, const std::string& phase, const framework::ApprovalRequest&) override {
    return Json{{"phase", phase}};
  }
  // No provider or config is reported here; the push reaches CountingTracker only because SignOff
  // registers it directly under "demo".
  Json get_tracker_config(const std::string&) override { return Json{{"provider", nullptr}, {"config", nullptr}}; }

 private:
  fs::path root_;
};

// A tracker that "creates" every item it is given (item i becomes external id i + 1) and remembers
// how many items the last push held.
class CountingTracker final : public trackers::TrackerAdapter {
 public:
  std::string name() const override { return "fuzz-tracker"; }
  std::vector<std::string> required_env_vars() const override { return {}; }
  Json health() override { return Json{{"available", true}, {"provider", name()}}; }
  std::vector<trackers::Iteration> list_iterations(const std::optional<std::string>&) override { return {}; }
  std::vector<trackers::WorkItem> list_closed_work_items(core::SystemTime, trackers::WorkItemKind, int) override { return {}; }
  trackers::VelocitySummary compute_velocity(const std::optional<std::string>& team, int window) override {
    return trackers::velocity_unavailable(team, window, "not used");
  }
  // Rows keep the plan's order and number: a plan of three items yields external ids "1", "2" and
  // "3". dry_run is echoed back unchanged.
  trackers::PushResult push_plan(const trackers::PushPlan& plan, bool dry_run) override {
    trackers::PushResult result;
    result.provider = name();
    result.dry_run = dry_run;
    for (std::size_t i = 0; i < plan.items.size(); ++i) {
      const trackers::PushPlanItem& item = plan.items[i];
      trackers::PushResultItem row;
      row.local_id = item.local_id;
      row.kind = item.kind;
      row.external_id = std::to_string(i + 1);
      result.add(std::move(row));
    }
    // This overwrites rather than adds. Because the harness resets it to 0 before each input, a
    // value of 0 afterwards means push_plan was never called for that input.
    pushed = plan.items.size();
    return result;
  }
  std::optional<std::string> link_to_repo(const std::string&) override { return std::nullopt; }
  Json set_state(const std::string&, const std::string&, const std::optional<std::string>&) override {
    // Throwing makes any sign-off path that starts changing item state fail at once, instead of
    // getting a made-up answer.
    throw std::logic_error("not used by the sign-off");
  }

  std::size_t pushed = 0;
};

// This identity holds only the "business" role. enforce throws IdentityError with status 403 for
// any other role, and the approval body asks for exactly that role.
class Business final : public account::IdentityProvider {
 public:
  std::string name() const override { return "fuzz"; }
  account::User current_user() const override { return account::User("u-1", "Ann", "ann@example.com", {"business"}); }
  bool check(std::string_view role) const override { return role == "business"; }
  void enforce(std::string_view role) const override {
    if (!check(role)) throw account::IdentityError("role required", 403);
  }
};

// Member order matters: scratch is built before root, which is derived from its path. The lambdas
// capture this, so the object must stay where it is; it lives only as the static in sign_off().
struct SignOff {
  fuzz::ScratchDir scratch{"plan"};
  fs::path root = scratch.path() / "project";
  std::shared_ptr<SignOffFramework> framework;
  std::shared_ptr<CountingTracker> tracker = std::make_shared<CountingTracker>();
  std::unique_ptr<trackers::TrackerRegistry> registry;
  http::Router router;

  SignOff() {
    fs::create_directories(root / "_bmad-output");
    framework = std::make_shared<SignOffFramework>(root);
    // The registry gets the framework through a lambda that reads the member each time it is
    // called, not a copy taken at construction.
    registry = std::make_unique<trackers::TrackerRegistry>([this] { return framework; });
    registry->set_tracker("demo", tracker);
    orchestrator::OrchestratorDeps deps;
    deps.framework = [this] { return framework; };
    deps.identity = [] { return std::make_shared<Business>(); };
    deps.trackers = registry.get();
    orchestrator::register_gate_routes(router, deps);
  }
  // This builds the request the way the server would: the path parameters are copied from the
  // router match and the body carries the role. The approval must answer 200 whatever the plan
  // holds, and the push outcome travels inside tracker_push.
  Json approve() {
    const std::string path = "/projects/demo/gates/business_signoff/approve";
    http::Router::Match match = router.find("POST", path);
    fuzz::require(match.route != nullptr, "the approval route is registered");
    http::Request request;
    request.method = "POST";
    request.target = request.path = path;
    request.path_params = {match.params.begin(), match.params.end()};
    request.headers.set("Content-Type", "application/json");
    request.body = R"({"role": "business"})";
    http::Response response = match.route->handler(request);
    fuzz::require(response.status == 200, "the approval itself succeeds whatever the plan holds");
    return Json::parse(response.body);
  }
};

SignOff& sign_off() {
  // There is one scratch directory, router and registry for the whole run; ScratchDir removes the
  // directory when the static is destroyed at exit.
  static SignOff instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SignOff& s = sign_off();
  // Each input replaces the whole plan file, so nothing from the previous input's plan remains.
  fuzz::write_file(s.root / "_bmad-output" / "sprint-plan.json", fuzz::as_text(data, size));
  std::error_code ec;
  // Removing tracker-sync.json means any external id found after this push was written by this
  // push. Passing ec keeps a missing file from throwing.
  fs::remove(trackers::sync_path(s.root), ec);
  s.tracker->pushed = 0;

  const Json answer = s.approve();
  fuzz::require(answer.contains("tracker_push") && answer["tracker_push"].is_object(), "the sign-off reports its push");
  const Json& push = answer["tracker_push"];
  if (push["ok"] == true) {
    // A successful push must report as many rows as the tracker received, and at least one, so an
    // empty plan cannot count as success.
    fuzz::require(push["items"].is_array() && push["items"].size() == s.tracker->pushed && s.tracker->pushed > 0,
                  "a push reports one row per plan item");
    const Json sync = trackers::read_sync(s.root);
    for (const Json& row : push["items"])
      fuzz::require(trackers::find_external_id(sync, row["local_id"].get<std::string>()).has_value(),
                    "every pushed item is in tracker-sync.json");
  } else {
    // On refusal the tracker must stay untouched, and the reason must be one of the three forms
    // checked below.
    fuzz::require(s.tracker->pushed == 0, "a refused plan reaches no tracker");
    fuzz::require(push.contains("reason") && push["reason"].is_string() && !push["reason"].get<std::string>().empty(),
                  "a refused push says why");
    const std::string reason = push["reason"];
    fuzz::require(reason.starts_with("sprint-plan.json ") || reason.starts_with("push failed: invalid plan item ") ||
                      reason == "push failed: no items to push",
                  "a refusal is one of the documented reasons");
  }
  return 0;
}
