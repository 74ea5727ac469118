// Gates and sign-off through a real server and HTTP client: the real framework adapter over a
// recording stand-in of the tool, an identity provider of the test's choosing, and the tracker
// stand-in as the registry's override for the push after the business sign-off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include "core/scoped_env.h"
#include "corvantis/core/files.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/orchestrator/routes.h"
#include "corvantis/trackers/sync_file.h"
#include "fakes/framework_recording_tool.h"
#include "fakes/server_harness.h"
#include "trackers/recording_tracker.h"

namespace corvantis::orchestrator {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::RecordingTool;

// One user with the roles a test gives; refuses any other role with the status it is told.
class GateTestIdentity final : public account::IdentityProvider {
 public:
  // The user's identity is fixed and only the roles vary; refusal_status defaults to 403 and lets
  // a test make enforce throw with another status, as the 401 case below does.
  GateTestIdentity(std::vector<std::string> roles, int refusal_status = 403)
      : user_("u-1", "Ann", "ann@example.com", std::move(roles)), refusal_status_(refusal_status) {}
  std::string name() const override { return "test"; }
  account::User current_user() const override { return user_; }
  bool check(std::string_view role) const override { return user_.has_role(role); }
  // Throws whenever check fails, carrying the role in the message and the status given at
  // construction; the route forwards both into the response, so tests match "role '…' required"
  // and the status exactly.
  void enforce(std::string_view role) const override {
    if (!check(role)) throw account::IdentityError("role '" + std::string(role) + "' required", refusal_status_);
  }

 private:
  account::User user_;
  int refusal_status_;
};

// Each test gets a fresh temporary project, a RecordingTool under a BmadAdapter, a tracker
// registry with the recording tracker bound to "demo", and a running server with only the gate
// routes registered.
class GateRoutesTest : public ::testing::Test {
 protected:
  GateRoutesTest() {
    // ScopedEnv restores the variable when the fixture ends, so the outcome does not depend on the
    // caller's environment.
    env_.unset("BMAD_SECRETS_PROVIDER");
    // Any tool run without its own reply answers with exit code 0 and a status document that names
    // the temporary directory as demo's local_path and lists no phases; the gate views and the
    // sign-off push read this output.
    tool_.reply_default({status_document(Json::array()).dump(), "", 0});
    // With this override the push after business_signoff goes to tracker_, not to whatever tracker
    // the project's binding would name.
    registry_.set_tracker("demo", tracker_);
    OrchestratorDeps deps;
    // These lambdas run on the server's request threads; identity_ and events_ are read and
    // written under mutex_ because use_identity and events() touch them from the test thread at
    // the same time.
    deps.framework = [this] { return framework_; };
    deps.identity = [this] {
      std::lock_guard lock(mutex_);
      return identity_;
    };
    deps.trackers = &registry_;
    // Each activity event is kept as {event, properties}, in arrival order, so tests can check
    // both the sequence and the payloads.
    deps.activity.capture = [this](const std::string& event, const Json& properties) {
      std::lock_guard lock(mutex_);
      events_.push_back(Json{{"event", event}, {"properties", properties}});
    };
    // The routes are registered before router_ is handed to RunningServer.
    register_gate_routes(router_, deps);
    server_ = std::make_unique<testing::RunningServer>(router_);
  }

  // The JSON the tool prints for a status query: slug demo, the temporary project as local_path,
  // and the given phase rows.
  Json status_document(Json phases) const {
    return Json{{"project", {{"slug", "demo"}, {"local_path", project_.path().string()}}}, {"phases", std::move(phases)}};
  }

  testing::ClientResponse approve(const std::string& phase, const Json& body) {
    return testing::send_request("POST", server_->url("/projects/demo/gates/" + phase + "/approve"),
                                 {{"Content-Type", "application/json"}}, body.dump());
  }
  testing::ClientResponse get(const std::string& path) { return testing::send_request("GET", server_->url(path)); }

  // Replaces the provider under the lock; the next request picks it up through deps.identity.
  void use_identity(std::shared_ptr<account::IdentityProvider> identity) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the server keeps
  // appending.
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Where the business sign-off looks for its plan, under the root the status document reports.
  fs::path plan_file() const { return project_.path() / "_bmad-output" / "sprint-plan.json"; }

  testing::ScopedEnv env_;
  testing::TempDir project_;
  RecordingTool tool_;
  std::shared_ptr<framework::FrameworkAdapter> framework_ =
      std::make_shared<framework::BmadAdapter>(framework::BmadLocation{tool_.path(), std::nullopt});
  // The registry gets framework_ through a lambda; framework_ is declared above it, so it is
  // initialised first.
  trackers::TrackerRegistry registry_{[this] { return framework_; }};
  std::shared_ptr<trackers::RecordingTracker> tracker_ = std::make_shared<trackers::RecordingTracker>();
  http::Router router_;
  std::unique_ptr<testing::RunningServer> server_;
  std::mutex mutex_;
  // The default user holds both architect and business, so the identity layer passes unless a test
  // swaps it.
  std::shared_ptr<account::IdentityProvider> identity_ =
      std::make_shared<GateTestIdentity>(std::vector<std::string>{"architect", "business"});
  std::vector<Json> events_;
};

// Only a trailing "--json" is removed, so argv comparisons hold whether or not the adapter appends
// that flag.
std::vector<std::string> gate_without_json(std::vector<std::string> argv) {
  if (!argv.empty() && argv.back() == "--json") argv.pop_back();
  return argv;
}

// The role " Architect " is trimmed and lower-cased before the gate check and the tool call; with
// no user in the body the current user's address is used, and with no artifact_path the phase's
// default path.
TEST_F(GateRoutesTest, AnApprovalNormalisesTheRoleRecordsItAndCompletesThePhase) {
  auto response = approve("prd", Json{{"role", " Architect "}, {"notes", "fine"}});
  ASSERT_EQ(response.status, 200) << response.body;
  Json answer = Json::parse(response.body);
  EXPECT_EQ(answer["role"], "architect");
  EXPECT_EQ(answer["user"], "ann@example.com");  // the current user's address when the body has none
  EXPECT_EQ(answer["artifact_path"], "_bmad-output/prd.md");
  EXPECT_TRUE(answer["phase_transition_error"].is_null());
  EXPECT_FALSE(answer.contains("tracker_push"));
  // The expected list pins both the set of keys and their order; for prd there is no tracker_push
  // key.
  std::vector<std::string> keys;
  for (auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "slug", "phase", "role", "user", "artifact_path", "approval",
                                            "phase_transition_error"}));

  // Exactly two runs: the approval record, then the phase set to completed with prd's artifact and
  // the pm agent file.
  auto calls = tool_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(gate_without_json(calls[0].argv),
            (std::vector<std::string>{"approve", "demo", "prd", "--role", "architect", "--user", "ann@example.com",
                                      "--notes", "fine", "--artifact-path", "_bmad-output/prd.md"}));
  EXPECT_EQ(gate_without_json(calls[1].argv),
            (std::vector<std::string>{"phase", "set", "demo", "prd", "--status", "completed", "--artifact-path",
                                      "_bmad-output/prd.md", "--agent", "_bmad/bmm/agents/pm.md"}));
  // gate_approved is sent before phase_completed, whose properties carry only slug, phase and the
  // normalised role.
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["event"], "gate_approved");
  EXPECT_EQ(sent[1]["event"], "phase_completed");
  EXPECT_EQ(sent[1]["properties"], (Json{{"slug", "demo"}, {"phase", "prd"}, {"role", "architect"}}));
}

// Every case fails before any tool run or event: 400 for a phase that exists but is not gated, 404
// for an unknown phase, 403 when the normalised role differs from the phase's required role, 422
// when role is missing or not a string.
TEST_F(GateRoutesTest, RefusalsAnswerBeforeAnythingIsRecorded) {
  struct Case {
    std::string phase;
    Json body;
    long status;
    Json detail;
  };
  // The deploy_production case shows normalisation happens before the comparison: " ADMIN" appears
  // as 'admin' in the message; the 422 cases leave detail null because only the status is checked.
  const Case cases[] = {
      {"intake_brief", Json{{"role", "architect"}}, 400, "phase 'intake_brief' is not gated"},
      {"story_development", Json{{"role", "architect"}}, 400, "phase 'story_development' is not gated"},
      {"no_such_phase", Json{{"role", "architect"}}, 404, "unknown phase 'no_such_phase'"},
      {"prd", Json{{"role", "business"}}, 403, "phase 'prd' requires role 'architect'; got 'business'"},
      {"business_signoff", Json{{"role", "architect"}}, 403,
       "phase 'business_signoff' requires role 'business'; got 'architect'"},
      {"deploy_production", Json{{"role", " ADMIN"}}, 403,
       "phase 'deploy_production' requires role 'business'; got 'admin'"},
      {"prd", Json::object(), 422, nullptr},
      {"prd", Json{{"role", 7}}, 422, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + " " + c.body.dump());
    auto response = approve(c.phase, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (!c.detail.is_null()) {
      EXPECT_EQ(Json::parse(response.body)["detail"], c.detail);
    }
  }
  // The default user holds both roles, so every 403 above comes from the route's own phase-to-role
  // rule, not the identity layer.
  EXPECT_TRUE(tool_.calls().empty());
  EXPECT_TRUE(events().empty());
}

// The body's role passes the route's phase check, but the identity layer refuses it, and its
// message reaches detail unchanged.
TEST_F(GateRoutesTest, TheIdentityLayerDecidesWhetherTheUserHoldsTheRole) {
  use_identity(std::make_shared<GateTestIdentity>(std::vector<std::string>{"architect"}));
  auto response = approve("business_signoff", Json{{"role", "business"}});
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(Json::parse(response.body)["detail"], "role 'business' required");

  // No roles and refusal status 401: the response carries the provider's status, not a fixed 403,
  // and the tool is never run.
  use_identity(std::make_shared<GateTestIdentity>(std::vector<std::string>{}, 401));
  response = approve("prd", Json{{"role", "architect"}});
  EXPECT_EQ(response.status, 401);
  EXPECT_TRUE(tool_.calls().empty());

  // The local developer grants every role.
  use_identity(std::make_shared<account::LocalDevIdentity>("dev@example.com"));
  // The user from the body is trimmed before use, and an empty artifact_path falls back to the
  // phase default, here _bmad-output/deploy-production.md.
  response = approve("deploy_production", Json{{"role", "business"}, {"user", "  boss@example.com "}, {"artifact_path", ""}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Json::parse(response.body)["user"], "boss@example.com");
  auto calls = tool_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // No persona for deploy_production: no agent is passed.
  EXPECT_EQ(gate_without_json(calls[1].argv),
            (std::vector<std::string>{"phase", "set", "demo", "deploy_production", "--status", "completed",
                                      "--artifact-path", "_bmad-output/deploy-production.md"}));
}

// reply(2, …) replaces only the second run, the phase set, with exit code 3; the approval still
// answers 200 with ok true and the stderr text inside phase_transition_error, and no
// phase_completed event is sent.
TEST_F(GateRoutesTest, AFailedPhaseCompletionStillAnswersTheRecordedApproval) {
  tool_.reply(2, {"", "database is locked", 3});
  auto response = approve("architecture", Json{{"role", "architect"}});
  ASSERT_EQ(response.status, 200) << response.body;
  Json answer = Json::parse(response.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_NE(answer["phase_transition_error"].get<std::string>().find("database is locked"), std::string::npos);
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["event"], "gate_approved");

  // A failed approval run stops the request under the standard mapping.
  tool_.reset();
  tool_.reply(1, {"", "no project 'demo'", 44});
  response = approve("architecture", Json{{"role", "architect"}});
  // A failed approval answers 500 and the phase set is never attempted, leaving a single recorded
  // call.
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(tool_.calls().size(), 1u);
}

// With no phase rows, the view takes the required role and default artifact from the route's phase
// table, leaves the row fields null, and artifact_path repeats artifact_rel.
TEST_F(GateRoutesTest, AGateViewTakesTheRowOrFallsBackToThePhase) {
  auto response = get("/projects/demo/gates/ux_design");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Json::parse(response.body),
            (Json{{"slug", "demo"}, {"phase", "ux_design"}, {"required_role", "architect"}, {"gated", true},
                  {"artifact_rel", "_bmad-output/ux-design.md"}, {"status", nullptr}, {"started_at", nullptr},
                  {"completed_at", nullptr}, {"approved_by", nullptr}, {"artifact_path", "_bmad-output/ux-design.md"}}));

  // The new default lists a non-object entry and a prd row; the entry is skipped, and the row's
  // status, started_at and artifact_path replace the defaults.
  tool_.reply_default({status_document(Json::array({"junk", Json{{"phase", "prd"}, {"status", "in_progress"},
                                                                 {"started_at", "2026-01-02T03:04:05Z"},
                                                                 {"artifact_path", "docs/prd-v2.md"}}}))
                           .dump(),
                       "", 0});
  Json view = Json::parse(get("/projects/demo/gates/prd").body);
  EXPECT_EQ(view["status"], "in_progress");
  EXPECT_EQ(view["started_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(view["artifact_path"], "docs/prd-v2.md");

  // The gate list has one entry, for the only usable row; the junk entry contributes nothing.
  Json gates = Json::parse(get("/projects/demo/gates").body);
  ASSERT_EQ(gates.size(), 1u);
  EXPECT_EQ(gates[0]["phase"], "prd");

  // An unknown phase is answered 404 without running the tool.
  tool_.reset();
  response = get("/projects/demo/gates/nowhere");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(Json::parse(response.body)["detail"], "unknown phase 'nowhere'");
  EXPECT_TRUE(tool_.calls().empty());
}

// An epic and a story parented to it; approving business_signoff with role "Business" reads this
// plan, pushes it to tracker_ through the registry override and writes a sync file with both
// items.
TEST_F(GateRoutesTest, TheBusinessSignoffPushesTheSprintPlan) {
  testing::write_text(plan_file(),
                      Json{{"items", Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}, {"title", "Billing"}},
                                                  Json{{"local_id", "S-1"}, {"kind", "story"}, {"title", "Invoice"},
                                                       {"parent_local_id", "E-1"}, {"story_points", 5}}})}}
                          .dump());
  auto response = approve("business_signoff", Json{{"role", "Business"}});
  ASSERT_EQ(response.status, 200) << response.body;
  Json push = Json::parse(response.body)["tracker_push"];
  EXPECT_EQ(push["ok"], true) << push.dump();
  EXPECT_EQ(push["dry_run"], false);
  ASSERT_EQ(tracker_->plans().size(), 1u);
  EXPECT_EQ(tracker_->plans()[0].items.size(), 2u);
  EXPECT_EQ(trackers::read_sync(project_.path())["items"].size(), 2u);
  // The automatic push sends no event of its own.
  for (const Json& event : events()) EXPECT_NE(event["event"], "tracker_pushed");
}

// Every case still answers 200 with the approval recorded; only tracker_push reports ok false, and
// its reason is matched as a prefix because some reasons end with an error text.
TEST_F(GateRoutesTest, ASignoffWithoutAUsablePlanAnswersWhyNothingWasPushed) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string reason_start;
  };
  // A second temporary directory, so a link to it points outside the project root.
  testing::TempDir outside;
  testing::write_text(outside / "plan.json",
                      Json{{"items", Json::array({Json{{"local_id", "E-1"}, {"kind", "epic"}, {"title", "x"}}})}}.dump());
  // Only the last case's plan reaches the recording tracker, which fails its single item; the task
  // case is refused before any push.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "sprint-plan.json not found; no auto-push triggered"},
      {"empty items", [](const fs::path& p) { testing::write_text(p, R"({"items": []})"); }, "sprint-plan.json has no items[]"},
      {"no items", [](const fs::path& p) { testing::write_text(p, R"({"plan": 1})"); }, "sprint-plan.json has no items[]"},
      {"a list", [](const fs::path& p) { testing::write_text(p, R"([{"local_id": "E-1"}])"); }, "sprint-plan.json has no items[]"},
      {"invalid JSON", [](const fs::path& p) { testing::write_text(p, "{items: "); }, "sprint-plan.json unreadable: "},
      {"a task", [](const fs::path& p) {
         testing::write_text(p, R"({"items": [{"local_id": "T-1", "kind": "task", "title": "x"}]})");
       }, "push failed: invalid plan item 'T-1'"},
      {"a FIFO", [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         // The reason shows a FIFO is refused as not a regular file; opening one for reading with
         // no writer would block the request.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }, "sprint-plan.json unreadable: not a regular file"},
      {"a link out of the project", [&](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_symlink(outside / "plan.json", p);
       }, "sprint-plan.json unreadable: path outside project root"},
      {"a failing item", [](const fs::path& p) {
         testing::write_text(p, R"({"items": [{"local_id": "E-1", "kind": "epic", "title": "fails"}]})");
       }, "1 item(s) failed; first: azure-devops POST _apis/wit/wiql -> 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the previous case's file, FIFO or link; the error_code absorbs the missing-file case
    // on the first pass.
    fs::remove(plan_file(), ec);
    c.prepare(plan_file());
    auto response = approve("business_signoff", Json{{"role", "business"}});
    ASSERT_EQ(response.status, 200) << response.body;
    Json push = Json::parse(response.body)["tracker_push"];
    EXPECT_EQ(push["ok"], false) << push.dump();
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(push["reason"].get<std::string>().rfind(c.reason_start, 0), 0u) << push.dump();
  }
  // Only the failing item's plan reached the tracker.
  EXPECT_EQ(tracker_->plans().size(), 1u);
}

// Call 3 is the status run that finds the root; exit code 1 there makes tracker_push report
// "project_root failed: …" while the approval itself still answers 200.
TEST_F(GateRoutesTest, ASignoffOfAProjectWhoseRootIsUnknownSaysSo) {
  // approve and phase set succeed; the status run that finds the root fails.
  tool_.reply(3, {"", "no project 'demo'", 1});
  auto response = approve("business_signoff", Json{{"role", "business"}});
  ASSERT_EQ(response.status, 200) << response.body;
  Json push = Json::parse(response.body)["tracker_push"];
  EXPECT_EQ(push["ok"], false);
  EXPECT_EQ(push["reason"].get<std::string>().rfind("project_root failed: ", 0), 0u) << push.dump();
}

}  // namespace
}  // namespace corvantis::orchestrator
