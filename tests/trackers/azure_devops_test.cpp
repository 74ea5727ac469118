// The Azure DevOps Boards adapter against the stateful fake of the service, over real HTTP on
// loopback: what a push creates stays in the fake, so a second push really has to find it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/scoped_env.h"
#include "corvantis/core/text.h"
#include "corvantis/trackers/azure_devops_adapter.h"
#include "fakes/fake_azure_boards.h"
#include "trackers/tracker_failure.h"

namespace corvantis::trackers {
namespace {

using core::Json;
using std::chrono::milliseconds;
using testing::FakeAzureBoards;
using testing::FakeAzureIteration;
using testing::FakeAzureWorkItem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAzurePat = "azpat-Recognisable-4242";

PushPlanItem azure_item(std::string local_id, WorkItemKind kind, std::string title,
                        std::optional<std::string> parent = std::nullopt) {
  PushPlanItem item;
  item.local_id = std::move(local_id);
  item.kind = kind;
  item.title = std::move(title);
  item.parent_local_id = std::move(parent);
  return item;
}

// An epic with a feature and two stories, listed children first to show the adapter orders them.
PushPlan azure_small_plan() {
  PushPlan plan;
  plan.items.push_back(azure_item("S-1", WorkItemKind::Story, "Sign in with e-mail", "F-1"));
  plan.items.push_back(azure_item("S-2", WorkItemKind::Story, "Reset a forgotten password", "F-1"));
  plan.items.push_back(azure_item("F-1", WorkItemKind::Feature, "Accounts", "E-1"));
  plan.items.push_back(azure_item("E-1", WorkItemKind::Epic, "Onboarding"));
  plan.items[0].story_points = 3;
  plan.items[0].tags = {"auth", "web"};
  plan.items[0].description = "As a user I sign in.";
  return plan;
}

const PushResultItem& azure_row(const PushResult& result, const std::string& local_id) {
  // Looks the row up by local id, so the tests do not depend on the adapter's row order. A missing
  // row throws, so the test fails instead of dereferencing end().
  auto it = std::find_if(result.mappings.begin(), result.mappings.end(),
                         [&](const PushResultItem& row) { return row.local_id == local_id; });
  if (it == result.mappings.end()) throw std::runtime_error("no row " + local_id);
  return *it;
}

// The fake answers on loopback for one organisation and one token. The base-URL variable points
// the adapter at the fake. The AZURE_DEVOPS_* variables are unset, so the developer's environment
// cannot leak into a test. Two projects exist so that lookups can be shown to stay in their own
// project.
class AzureDevOpsTest : public ::testing::Test {
 protected:
  AzureDevOpsTest() : boards_("acme", kAzurePat) {
    env_.set("CORVANTIS_AZURE_DEVOPS_BASE_URL", boards_.base_url());
    for (const char* name : {"AZURE_DEVOPS_ORG", "AZURE_DEVOPS_PROJECT", "AZURE_DEVOPS_PAT"}) env_.unset(name);
    boards_.add_project("Web Shop");
    boards_.add_project("Mobile");
    // Retry waits are recorded instead of slept. Tests then run quickly and can assert the exact
    // wait lengths.
    options_.sleep = [this](milliseconds wait) { waits_.push_back(wait); };
  }

  // The area path is set to the project name, which the created items are later checked against.
  std::unique_ptr<AzureDevOpsAdapter> adapter(const std::string& process = "agile", const std::string& pat = kAzurePat) {
    AzureDevOpsSettings settings;
    settings.org = "acme";
    settings.project = "Web Shop";
    settings.pat = pat;
    settings.process = process;
    settings.area_path = "Web Shop";
    return std::make_unique<AzureDevOpsAdapter>(settings, options_);
  }

  // Counts the requests the fake received whose target contains the fragment, such as the requests
  // to one create endpoint.
  int requests_to(std::string_view fragment) const {
    auto requests = boards_.requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const testing::NetFakeRequest& r) {
      return r.target.find(fragment) != std::string::npos;
    }));
  }

  // Every text a caller could see or store must be free of the token and of its wire form.
  static void expect_no_token(const std::string& text) {
    EXPECT_THAT(text, Not(HasSubstr(kAzurePat)));
    // Also checks the Basic authorization form of the token, with an empty user name, as it is
    // sent on the wire.
    EXPECT_THAT(text, Not(HasSubstr(core::base64_encode(std::string(":") + kAzurePat))));
    // This is the wrong token used by the refused-credentials test.
    EXPECT_THAT(text, Not(HasSubstr("wrong-token-1234")));
  }

  testing::ScopedEnv env_;
  FakeAzureBoards boards_;
  RestOptions options_;
  std::vector<milliseconds> waits_;
};

// The getter reads from a local map instead of the process environment, so each step can change
// the variables without touching the real environment.
TEST(AzureDevOpsSettings, EnvironmentWinsAndTheTokenComesOnlyFromIt) {
  std::map<std::string, std::string, std::less<>> environment;
  auto getter = [&](std::string_view name) -> std::optional<std::string> {
    auto it = environment.find(name);
    return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  Json config{{"org", " cfg-org "}, {"project", "Cfg Project"}, {"pat", "from-config"}, {"process", " Scrum "},
              {"default_team", " Blue "}};

  // Config values are trimmed and the process is lower-cased. The config's pat is ignored: the
  // token comes only from the environment. With no area_path in the config, the project is used
  // for it.
  AzureDevOpsSettings from_map = azure_devops_settings_from(config, getter);
  EXPECT_EQ(from_map.org, "cfg-org");
  EXPECT_EQ(from_map.project, "Cfg Project");
  EXPECT_EQ(from_map.pat, "");
  EXPECT_EQ(from_map.process, "scrum");
  EXPECT_EQ(from_map.area_path, "Cfg Project");
  EXPECT_EQ(from_map.default_team, "Blue");

  // The environment values override the config's and are trimmed too, so " tok \n" becomes "tok".
  environment = {{"AZURE_DEVOPS_ORG", "env-org"}, {"AZURE_DEVOPS_PROJECT", " Env Project "}, {"AZURE_DEVOPS_PAT", " tok \n"}};
  config["area_path"] = "Cfg Project\\Team A";
  // A non-string process falls back to "agile". An explicit area_path, unlike the project, is
  // taken from the config.
  config["process"] = 7;
  AzureDevOpsSettings from_env = azure_devops_settings_from(config, getter);
  EXPECT_EQ(from_env.org, "env-org");
  EXPECT_EQ(from_env.project, "Env Project");
  EXPECT_EQ(from_env.pat, "tok");
  EXPECT_EQ(from_env.process, "agile");
  EXPECT_EQ(from_env.area_path, "Cfg Project\\Team A");

  // With no config at all, the area path comes from the environment's project, and no default team
  // is set.
  AzureDevOpsSettings none = azure_devops_settings_from(std::nullopt, getter);
  EXPECT_EQ(none.area_path, "Env Project");
  EXPECT_EQ(none.default_team, std::nullopt);
}

// The factory reads the process environment, here set through ScopedEnv. The project comes from
// the config, because the fixture unset the project variable.
TEST_F(AzureDevOpsTest, FactoryReadsTheProcessEnvironment) {
  env_.set("AZURE_DEVOPS_ORG", "acme");
  env_.set("AZURE_DEVOPS_PAT", kAzurePat);
  auto tracker = make_azure_devops_tracker(Json{{"project", "Web Shop"}, {"process", "basic"}});
  EXPECT_EQ(tracker->name(), "azure-devops");
  EXPECT_THAT(tracker->required_env_vars(), ElementsAre("AZURE_DEVOPS_ORG", "AZURE_DEVOPS_PROJECT", "AZURE_DEVOPS_PAT"));
  Json health = tracker->health();
  EXPECT_EQ(health, (Json{{"available", true}, {"provider", "azure-devops"}, {"org", "acme"}, {"project", "Web Shop"}, {"process", "basic"}}));
  // The argument is ignored: the link is the project's board URL on the fake's base URL.
  EXPECT_EQ(tracker->link_to_repo("any"), boards_.base_url() + "/acme/Web Shop/_boards/board");
}

TEST_F(AzureDevOpsTest, NotConfiguredSendsNothing) {
  struct Case {
    const char* org;
    const char* project;
    const char* pat;
    const char* reason;
  };
  // When several settings are missing, the reason names the first of org, project and token, in
  // that order; the all-empty case reports the org.
  const Case cases[] = {
      {"", "Web Shop", kAzurePat, "missing AZURE_DEVOPS_ORG / config.org"},
      {"", "", "", "missing AZURE_DEVOPS_ORG / config.org"},
      {"acme", "", kAzurePat, "missing AZURE_DEVOPS_PROJECT / config.project"},
      {"acme", "Web Shop", "", "missing AZURE_DEVOPS_PAT (stored secret)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    AzureDevOpsAdapter tracker(AzureDevOpsSettings{c.org, c.project, c.pat}, options_);
    EXPECT_EQ(tracker.health(), (Json{{"available", false}, {"provider", "azure-devops"}, {"reason", c.reason}}));
    VelocitySummary velocity = tracker.compute_velocity("Blue", 6);
    EXPECT_FALSE(velocity.available);
    EXPECT_EQ(velocity.reason, c.reason);
    // Pushes and state moves fail with 412 and the bare reason. Iteration listing carries an
    // "azure-devops: " prefix, and velocity reports the reason rather than throwing.
    auto push = tracker_failure_of([&] { tracker.push_plan(azure_small_plan(), false); });
    EXPECT_EQ(push.status, 412);
    EXPECT_EQ(push.message, c.reason);
    auto move = tracker_failure_of([&] { tracker.set_state("1", "done", std::nullopt); });
    EXPECT_EQ(move.status, 412);
    EXPECT_EQ(move.message, c.reason);
    auto read = tracker_failure_of([&] { tracker.list_iterations(std::nullopt); });
    EXPECT_EQ(read.status, 412);
    EXPECT_EQ(read.message, std::string("azure-devops: ") + c.reason);
    EXPECT_EQ(tracker.link_to_repo("x"), std::nullopt);
  }
  // Not one request reached the fake in any case.
  EXPECT_TRUE(boards_.requests().empty());
}

TEST_F(AzureDevOpsTest, SignInPageIsRefusedCredentialsNotSuccess) {
  auto tracker = adapter("agile", "wrong-token-1234");
  Json health = tracker->health();
  EXPECT_EQ(health["available"], false);
  EXPECT_EQ(health["status_code"], 401);
  EXPECT_THAT(health["reason"].get<std::string>(), HasSubstr("credentials refused"));

  // Only the epic's request is sent and refused. The 203 answer counts as refused credentials. The
  // three rows below it fail without a request, because their parents never got an id.
  PushResult result = tracker->push_plan(azure_small_plan(), false);
  ASSERT_EQ(result.errors.size(), 4u);
  // The row error keeps the service status (203) even though health reports 401.
  EXPECT_THAT(*azure_row(result, "E-1").error, HasSubstr("-> 203: credentials refused"));
  EXPECT_EQ(azure_row(result, "E-1").external_id, std::nullopt);
  EXPECT_EQ(azure_row(result, "S-1").error, "parent 'F-1' not found in plan");

  auto move = tracker_failure_of([&] { tracker->set_state("1", "done", std::nullopt); });
  EXPECT_EQ(move.status, 401);
  EXPECT_EQ(boards_.counters().creates, 0);
  // Health, row errors and exception messages are all checked for the token.
  for (const auto& text : {health.dump(), *azure_row(result, "E-1").error, move.message}) expect_no_token(text);
}

TEST_F(AzureDevOpsTest, ServiceFailuresKeepTheServiceStatus) {
  // The project does not exist on the fake, so each call gets a 404 whose body carries the
  // service's error code.
  AzureDevOpsAdapter unknown_project(AzureDevOpsSettings{"acme", "Nowhere", kAzurePat}, options_);
  Json health = unknown_project.health();
  EXPECT_EQ(health["available"], false);
  EXPECT_EQ(health["status_code"], 404);
  EXPECT_THAT(health["reason"].get<std::string>(), HasSubstr("azure-devops GET _apis/wit/workitemtypes -> 404: "));
  EXPECT_THAT(health["reason"].get<std::string>(), HasSubstr("TF200016"));
  auto push = unknown_project.push_plan(azure_small_plan(), false);
  ASSERT_EQ(push.errors.size(), 4u);
  // The first failing request of a push is the epic's WIQL lookup, and its status and text are
  // kept in the row's error.
  EXPECT_THAT(*push.errors[0].error, HasSubstr("azure-devops POST _apis/wit/wiql -> 404: "));
  for (const auto& row : push.errors) expect_no_token(*row.error);
}

TEST_F(AzureDevOpsTest, SamePlanPushedTwiceCreatesEachItemOnce) {
  auto tracker = adapter();
  PushResult first = tracker->push_plan(azure_small_plan(), false);
  EXPECT_TRUE(first.errors.empty());
  std::vector<std::string> order;
  for (const auto& row : first.mappings) order.push_back(row.local_id);
  // The plan lists children first, yet the rows come back parents first, so every parent has an id
  // before its children are created.
  EXPECT_THAT(order, ElementsAre("E-1", "F-1", "S-1", "S-2"));
  EXPECT_EQ(boards_.counters().creates, 4);
  for (const auto& row : first.mappings) {
    EXPECT_FALSE(row.skipped);
    ASSERT_TRUE(row.external_id);
    EXPECT_EQ(row.url, boards_.base_url() + "/acme/Web Shop/_workitems/edit/" + *row.external_id);
  }

  const long long epic = std::stoll(*azure_row(first, "E-1").external_id);
  const long long feature = std::stoll(*azure_row(first, "F-1").external_id);
  FakeAzureWorkItem story = *boards_.work_item(std::stoll(*azure_row(first, "S-1").external_id));
  EXPECT_EQ(story.type, "User Story");
  EXPECT_EQ(story.project, "Web Shop");
  EXPECT_EQ(story.parent, feature);
  EXPECT_EQ(boards_.work_item(feature)->parent, epic);
  EXPECT_EQ(boards_.work_item(feature)->type, "Feature");
  EXPECT_EQ(story.fields["System.Title"], "Sign in with e-mail");
  EXPECT_EQ(story.fields["System.Description"], "As a user I sign in.");
  EXPECT_EQ(story.fields["Microsoft.VSTS.Scheduling.StoryPoints"], 3.0);
  // Tags are joined with "; " into a single field, and the story points arrive as the number 3.
  EXPECT_EQ(story.fields["System.Tags"], "auth; web");
  EXPECT_EQ(story.fields["System.AreaPath"], "Web Shop");

  auto create = boards_.requests();
  // The work item type is part of the create URL, so the space in "User Story" is percent-encoded.
  auto it = std::find_if(create.begin(), create.end(), [](const auto& r) { return r.method == "POST" && r.target.find("$User%20Story") != std::string::npos; });
  ASSERT_NE(it, create.end());
  EXPECT_EQ(it->header("content-type"), "application/json-patch+json");
  // The create body is a JSON Patch document. Its last operation adds the parent link: the
  // feature's work item URL and a fixed comment.
  Json relation = Json::parse(it->body).back();
  EXPECT_EQ(relation["value"]["url"], boards_.base_url() + "/acme/_apis/wit/workItems/" + std::to_string(feature));
  EXPECT_EQ(relation["value"]["attributes"]["comment"], "parent set by Corvantis push");

  // The second push finds every item by lookup and creates nothing. Each row is marked skipped and
  // carries the same id as the first push.
  PushResult second = tracker->push_plan(azure_small_plan(), false);
  EXPECT_TRUE(second.errors.empty());
  EXPECT_EQ(boards_.counters().creates, 4);
  EXPECT_EQ(boards_.work_items("Web Shop").size(), 4u);
  for (const auto& row : second.mappings) {
    SCOPED_TRACE(row.local_id);
    EXPECT_TRUE(row.skipped);
    EXPECT_EQ(row.external_id, azure_row(first, row.local_id).external_id);
  }
}

TEST_F(AzureDevOpsTest, LookupsAreScopedToTheProjectAndSendTheWiqlAsWritten) {
  // The same epic title in another project of the organisation must not be taken as ours.
  long long foreign = boards_.add_work_item("Mobile", "Epic", Json{{"System.Title", "Onboarding"}});
  auto tracker = adapter();
  PushResult result = tracker->push_plan(azure_small_plan(), false);
  ASSERT_TRUE(result.errors.empty());
  const auto& epic = azure_row(result, "E-1");
  EXPECT_FALSE(epic.skipped);
  // An epic with the same title exists in the other project. The lookup must not match it, so a
  // new epic is created in this project.
  EXPECT_NE(epic.external_id, std::to_string(foreign));
  EXPECT_EQ(boards_.work_item(std::stoll(*epic.external_id))->project, "Web Shop");
  EXPECT_EQ(boards_.work_item(std::stoll(*azure_row(result, "F-1").external_id))->parent, std::stoll(*epic.external_id));

  auto requests = boards_.requests();
  ASSERT_FALSE(requests.empty());
  // The WIQL request goes to the project's path, with timePrecision set.
  EXPECT_EQ(requests[0].target, "/acme/Web%20Shop/_apis/wit/wiql?api-version=7.0&timePrecision=true");
  EXPECT_EQ(Json::parse(requests[0].body)["query"],
            "SELECT [System.Id] FROM WorkItems WHERE [System.TeamProject] = @project AND [System.WorkItemType] = 'Epic' "
            "AND [System.Title] = 'Onboarding' ORDER BY [System.Id] ASC");
  // Requests run lookup, create, lookup: index 0 is the epic's lookup, 1 its create and 2 the
  // feature's lookup. A child's lookup also matches on the parent id.
  EXPECT_EQ(Json::parse(requests[2].body)["query"],
            "SELECT [System.Id] FROM WorkItems WHERE [System.TeamProject] = @project AND [System.WorkItemType] = 'Feature' "
            "AND [System.Title] = 'Accounts' AND [System.Parent] = " + *epic.external_id + " ORDER BY [System.Id] ASC");
}

TEST_F(AzureDevOpsTest, TitlesWithApostrophesAreFoundAgain) {
  PushPlan plan;
  // The titles hold single quotes, which must be escaped inside the WIQL string literal for the
  // second push to find the items.
  plan.items.push_back(azure_item("E-1", WorkItemKind::Epic, "Customer's 'quick' checkout"));
  plan.items.push_back(azure_item("S-1", WorkItemKind::Story, "Can't pay with O'Brien's card", "E-1"));
  auto tracker = adapter();
  PushResult first = tracker->push_plan(plan, false);
  ASSERT_TRUE(first.errors.empty());
  PushResult second = tracker->push_plan(plan, false);
  ASSERT_TRUE(second.errors.empty());
  EXPECT_TRUE(azure_row(second, "E-1").skipped);
  EXPECT_TRUE(azure_row(second, "S-1").skipped);
  // Only the first push created anything: one epic and one story.
  EXPECT_EQ(boards_.counters().creates, 2);
  EXPECT_EQ(boards_.work_item(std::stoll(*azure_row(first, "S-1").external_id))->fields["System.Title"], "Can't pay with O'Brien's card");
}

TEST_F(AzureDevOpsTest, UnknownIterationPathIsRetriedWithoutIt) {
  // The fake knows only Sprint 1 under the project, so an item whose iteration path names Sprint
  // 99 is refused.
  boards_.add_iteration("Web Shop", "Web Shop Team", FakeAzureIteration{"", "Sprint 1", "", "current"});
  PushPlan plan;
  plan.items.push_back(azure_item("E-1", WorkItemKind::Epic, "Known sprint"));
  plan.items.push_back(azure_item("E-2", WorkItemKind::Epic, "Unknown sprint"));
  plan.items[0].iteration_path = "Web Shop\\Sprint 1";
  plan.items[1].iteration_path = "Web Shop\\Sprint 99";
  auto tracker = adapter();
  PushResult result = tracker->push_plan(plan, false);
  ASSERT_TRUE(result.errors.empty());
  FakeAzureWorkItem known = *boards_.work_item(std::stoll(*azure_row(result, "E-1").external_id));
  FakeAzureWorkItem unknown = *boards_.work_item(std::stoll(*azure_row(result, "E-2").external_id));
  EXPECT_EQ(known.fields["System.IterationPath"], "Web Shop\\Sprint 1");
  EXPECT_EQ(unknown.fields["System.IterationPath"], "Web Shop");
  EXPECT_EQ(boards_.counters().creates, 2);
  // Three epic creates were sent: one for E-1, and for E-2 a refused create followed by one
  // without the iteration path.
  EXPECT_EQ(requests_to("/_apis/wit/workitems/$Epic"), 3);

  // The retry is only for the iteration path: another refusal is the item's error.
  PushPlan untitled;
  // An empty title is refused whatever the iteration path.
  untitled.items.push_back(azure_item("E-3", WorkItemKind::Epic, ""));
  untitled.items[0].iteration_path = "Web Shop\\Sprint 99";
  PushResult refused = tracker->push_plan(untitled, false);
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_THAT(*refused.errors[0].error, HasSubstr("TF401320"));
}

TEST_F(AzureDevOpsTest, OrphansAndFailedParentsSendNothingForTheirChildren) {
  PushPlan plan;
  plan.items.push_back(azure_item("S-9", WorkItemKind::Story, "Orphan", "E-404"));
  plan.items.push_back(azure_item("E-1", WorkItemKind::Epic, ""));  // the service refuses an empty title
  plan.items.push_back(azure_item("F-1", WorkItemKind::Feature, "Under a failed epic", "E-1"));
  plan.items.push_back(azure_item("S-1", WorkItemKind::Story, "Under a failed feature", "F-1"));
  auto tracker = adapter();
  PushResult result = tracker->push_plan(plan, false);
  ASSERT_EQ(result.errors.size(), 4u);
  // The orphan is listed first in the plan, yet E-1 is the first error, because items are
  // processed parents first.
  EXPECT_EQ(result.errors[0].local_id, "E-1");
  EXPECT_THAT(*azure_row(result, "E-1").error, HasSubstr("azure-devops POST _apis/wit/workitems/$Epic -> 400: "));
  EXPECT_EQ(azure_row(result, "F-1").error, "parent 'E-1' not found in plan");
  EXPECT_EQ(azure_row(result, "S-1").error, "parent 'F-1' not found in plan");
  EXPECT_EQ(azure_row(result, "S-9").error, "parent 'E-404' not found in plan");
  // No request mentions the children's titles: rows under a missing or failed parent are reported
  // without any traffic.
  EXPECT_EQ(requests_to("Under"), 0);
  EXPECT_EQ(boards_.requests().size(), 2u);  // the epic's lookup and its refused create
}

TEST_F(AzureDevOpsTest, DryRunSendsNothing) {
  auto tracker = adapter();
  PushPlan plan = azure_small_plan();
  plan.items.push_back(azure_item("S-9", WorkItemKind::Story, "Orphan", "E-404"));
  PushResult result = tracker->push_plan(plan, true);
  EXPECT_TRUE(result.dry_run);
  EXPECT_TRUE(boards_.requests().empty());
  // The dry run still returns a row for each of the five items, but with no id, URL or error. Only
  // the orphan's missing parent is reported.
  ASSERT_EQ(result.mappings.size(), 5u);
  for (const auto& row : result.mappings) {
    if (row.local_id == "S-9") continue;
    SCOPED_TRACE(row.local_id);
    EXPECT_EQ(row.external_id, std::nullopt);
    EXPECT_EQ(row.url, std::nullopt);
    EXPECT_EQ(row.error, std::nullopt);
    EXPECT_FALSE(row.skipped);
  }
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].error, "parent 'E-404' not found in plan");
}

TEST_F(AzureDevOpsTest, ProcessesChooseTypesFieldsAndStates) {
  boards_.add_project("Scrum Shop", "scrum");
  boards_.add_project("Basic Shop", "basic");
  struct Case {
    const char* project;
    const char* process;
    const char* feature_type;
    const char* story_type;
    const char* points_field;
  };
  // Agile and scrum differ in the story type. Basic uses one type for both features and stories,
  // and keeps its estimate in the Effort field.
  const Case cases[] = {
      {"Web Shop", "agile", "Feature", "User Story", "Microsoft.VSTS.Scheduling.StoryPoints"},
      {"Scrum Shop", "scrum", "Feature", "Product Backlog Item", "Microsoft.VSTS.Scheduling.StoryPoints"},
      {"Basic Shop", "basic", "Issue", "Issue", "Microsoft.VSTS.Scheduling.Effort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.process);
    AzureDevOpsAdapter tracker(AzureDevOpsSettings{"acme", c.project, kAzurePat, c.process, c.project}, options_);
    PushResult result = tracker.push_plan(azure_small_plan(), false);
    ASSERT_TRUE(result.errors.empty()) << *result.errors[0].error;
    FakeAzureWorkItem feature = *boards_.work_item(std::stoll(*azure_row(result, "F-1").external_id));
    FakeAzureWorkItem story = *boards_.work_item(std::stoll(*azure_row(result, "S-1").external_id));
    EXPECT_EQ(feature.type, c.feature_type);
    EXPECT_EQ(story.type, c.story_type);
    EXPECT_EQ(story.fields[c.points_field], 3.0);
    // With one type for features and stories the parent still keeps them apart on a re-push.
    PushResult again = tracker.push_plan(azure_small_plan(), false);
    EXPECT_TRUE(std::all_of(again.mappings.begin(), again.mappings.end(), [](const auto& row) { return row.skipped; }));
    EXPECT_EQ(boards_.work_items(c.project).size(), 4u);
  }

  // An unknown process throws a 400 for the whole push, rather than failing rows one by one.
  AzureDevOpsAdapter unknown(AzureDevOpsSettings{"acme", "Web Shop", kAzurePat, "kanban"}, options_);
  auto failure = tracker_failure_of([&] { unknown.push_plan(azure_small_plan(), false); });
  EXPECT_EQ(failure.status, 400);
  EXPECT_EQ(failure.message, "azure-devops: unsupported process 'kanban'; expected one of ['agile', 'scrum', 'cmmi', 'basic']");
}

TEST_F(AzureDevOpsTest, StateMoves) {
  boards_.add_project("Scrum Shop", "scrum");
  boards_.add_project("Basic Shop", "basic");
  struct Case {
    const char* project;
    const char* process;
    const char* token;
    const char* provider_state;
  };
  // Tokens are trimmed and lower-cased before mapping, so " Done " works. The same token maps to a
  // different state in each process, for example review becomes Resolved in agile, Committed in
  // scrum and Doing in basic.
  const Case cases[] = {
      {"Web Shop", "agile", "doing", "Active"},   {"Web Shop", "agile", " Done ", "Closed"},
      {"Web Shop", "agile", "review", "Resolved"}, {"Scrum Shop", "scrum", "review", "Committed"},
      {"Scrum Shop", "scrum", "done", "Done"},     {"Basic Shop", "basic", "todo", "To Do"},
      {"Basic Shop", "basic", "review", "Doing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.process) + " " + c.token);
    long long id = boards_.add_work_item(c.project, "Epic", Json{{"System.Title", "Moving"}, {"System.State", "New"}});
    AzureDevOpsAdapter tracker(AzureDevOpsSettings{"acme", c.project, kAzurePat, c.process}, options_);
    const int patches_before = boards_.counters().updates;
    Json answer = tracker.set_state(std::to_string(id), c.token, "moved by the agent");
    const std::string token(core::to_lower(core::trim(c.token)));
    // Every item starts in "New" and no case maps to "New", so changed is expected to be true in
    // each case here.
    const bool was_there = std::string(c.provider_state) == "New";
    EXPECT_EQ(answer, (Json{{"ok", true}, {"external_id", std::to_string(id)}, {"state", token},
                            {"provider_state", c.provider_state}, {"changed", !was_there}}));
    EXPECT_EQ(boards_.work_item(id)->fields["System.State"], c.provider_state);
    // The comment passed to set_state is stored in the item's history.
    EXPECT_THAT(boards_.work_item(id)->history, ElementsAre("moved by the agent"));
    EXPECT_EQ(boards_.counters().updates, patches_before + 1);

    // Already in that state: nothing is written.
    Json again = tracker.set_state(std::to_string(id), c.token, "again");
    EXPECT_EQ(again["changed"], false);
    EXPECT_EQ(boards_.counters().updates, patches_before + 1);
    EXPECT_EQ(boards_.work_item(id)->history.size(), 1u);
  }
}

// Each invalid id is rejected before any request. Only plain decimal digits pass, so an id can
// never change the request path or add query parameters.
TEST_F(AzureDevOpsTest, StateMoveRefusesBadTokensAndIdsBeforeSending) {
  auto tracker = adapter();
  struct Case {
    const char* id;
    const char* state;
    const char* message;
  };
  const Case cases[] = {
      {"1", "finished", "azure-devops: unknown state token 'finished'; expected one of ['doing', 'done', 'review', 'todo']"},
      {"12/../../../_apis/projects", "done", "azure-devops: work item id '12/../../../_apis/projects' is not a decimal number"},
      {"12?fields=x", "done", "azure-devops: work item id '12?fields=x' is not a decimal number"},
      {"", "done", "azure-devops: work item id '' is not a decimal number"},
      {" 12", "done", "azure-devops: work item id ' 12' is not a decimal number"},
      {"-3", "done", "azure-devops: work item id '-3' is not a decimal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto failure = tracker_failure_of([&] { tracker->set_state(c.id, c.state, std::nullopt); });
    EXPECT_EQ(failure.status, 400);
    EXPECT_EQ(failure.message, c.message);
  }
  EXPECT_TRUE(boards_.requests().empty());

  // A well-formed id that does not exist reaches the service and fails with the status of its GET.
  auto missing = tracker_failure_of([&] { tracker->set_state("999", "done", std::nullopt); });
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.message, HasSubstr("azure-devops GET _apis/wit/workitems/999 -> 404: "));
}

TEST_F(AzureDevOpsTest, RateLimitedPushReportsTheItemAndResumesWithoutDuplicates) {
  auto tracker = adapter();
  // Two throttled answers are waited out as the service asks.
  boards_.force_next(2, FakeAzureBoards::rate_limited(3));
  PushPlan first_epic;
  first_epic.items.push_back(azure_item("E-1", WorkItemKind::Epic, "Onboarding"));
  ASSERT_TRUE(tracker->push_plan(first_epic, false).errors.empty());
  EXPECT_THAT(waits_, ElementsAre(milliseconds(3000), milliseconds(3000)));

  // A third one in a row is the item's error, and its children are not attempted.
  boards_.force_next(3, FakeAzureBoards::rate_limited(1));
  PushResult interrupted = tracker->push_plan(azure_small_plan(), false);
  ASSERT_EQ(interrupted.errors.size(), 4u);
  EXPECT_THAT(*azure_row(interrupted, "E-1").error, HasSubstr("azure-devops POST _apis/wit/wiql -> 429: "));
  EXPECT_EQ(azure_row(interrupted, "E-1").external_id, std::nullopt);
  EXPECT_EQ(azure_row(interrupted, "F-1").error, "parent 'E-1' not found in plan");
  EXPECT_EQ(boards_.counters().creates, 1);

  // The next push finds the epic made before the throttling and creates only the rest (a passing
  // 503 on the way is waited out as well).
  boards_.force_next(1, FakeAzureBoards::unavailable());
  PushResult resumed = tracker->push_plan(azure_small_plan(), false);
  EXPECT_TRUE(resumed.errors.empty());
  EXPECT_TRUE(azure_row(resumed, "E-1").skipped);
  EXPECT_FALSE(azure_row(resumed, "S-2").skipped);
  EXPECT_EQ(boards_.counters().creates, 4);
  EXPECT_EQ(boards_.work_items("Web Shop").size(), 4u);
}

TEST_F(AzureDevOpsTest, LostCreateAnswerIsLookedUpNotSentAgain) {
  // The client's timeout of 400 ms is much shorter than the fake's delay of 5000 ms in answering
  // the next create.
  options_.timeout = milliseconds(400);
  auto tracker = adapter();
  // The fake still creates the epic but answers too late. The adapter finds the epic by lookup
  // instead of posting again, so only one epic create is seen.
  boards_.lose_next_create(milliseconds(5000));
  PushResult result = tracker->push_plan(azure_small_plan(), false);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(boards_.counters().creates, 4);
  EXPECT_EQ(boards_.work_items("Web Shop").size(), 4u);
  EXPECT_FALSE(azure_row(result, "E-1").skipped);
  EXPECT_EQ(requests_to("$Epic"), 1);
  EXPECT_EQ(boards_.work_item(std::stoll(*azure_row(result, "F-1").external_id))->parent,
            std::stoll(*azure_row(result, "E-1").external_id));

  // The create never reached the service: the lookup finds nothing, the row reports the lost
  // answer, and the next push creates the item once.
  PushPlan plan;
  plan.items.push_back(azure_item("E-2", WorkItemKind::Epic, "Payments"));
  // With false, the create is not carried out at all.
  boards_.lose_next_create(milliseconds(5000), false);
  PushResult lost = tracker->push_plan(plan, false);
  ASSERT_EQ(lost.errors.size(), 1u);
  EXPECT_THAT(*lost.errors[0].error, HasSubstr("azure-devops POST _apis/wit/workitems/$Epic: "));
  EXPECT_EQ(lost.errors[0].external_id, std::nullopt);
  EXPECT_EQ(boards_.counters().creates, 4);
  PushResult again = tracker->push_plan(plan, false);
  EXPECT_TRUE(again.errors.empty());
  EXPECT_FALSE(azure_row(again, "E-2").skipped);
  EXPECT_EQ(boards_.counters().creates, 5);
}

TEST_F(AzureDevOpsTest, IterationsAndVelocityOverMoreThanOneBatch) {
  boards_.add_team("Web Shop", "Blue");
  struct Sprint {
    const char* name;
    const char* frame;
    const char* start;
    const char* finish;
  };
  // The sprints are added out of chronological order. "Current" is capitalised, and one iteration
  // has no frame and an unparseable finish date.
  const Sprint sprints[] = {
      {"Sprint 3", "past", "2026-03-01T00:00:00Z", "2026-03-14T00:00:00Z"},
      {"Sprint 1", "past", "2026-01-01T00:00:00Z", "2026-01-14T00:00:00Z"},
      {"Sprint 2", "past", "2026-02-01T00:00:00Z", "2026-02-14T00:00:00Z"},
      {"Sprint 4", "Current", "2026-04-01T00:00:00Z", "2026-04-14T00:00:00Z"},
      {"Someday", "", "", "not a date"},
  };
  std::map<std::string, std::string> ids;
  for (const auto& s : sprints)
    for (const char* team : {"Web Shop Team", "Blue"})
      ids[s.name] = boards_.add_iteration("Web Shop", team, FakeAzureIteration{std::string("it-") + s.name, s.name, "", s.frame, s.start, s.finish});

  auto tracker = adapter();
  // Iterations come back in the order they were added. Frames are lower-cased, an empty frame
  // becomes "future" and an unparseable date becomes nullopt.
  std::vector<Iteration> iterations = tracker->list_iterations("Blue");
  ASSERT_EQ(iterations.size(), 5u);
  EXPECT_EQ(iterations[0].id, "it-Sprint 3");
  EXPECT_EQ(iterations[0].path, "Web Shop\\Sprint 3");
  EXPECT_EQ(iterations[0].state, "past");
  EXPECT_EQ(iterations[3].state, "current");
  EXPECT_EQ(iterations[4].state, "future");
  EXPECT_EQ(iterations[4].finish_date, std::nullopt);
  EXPECT_EQ(iterations[1].start_date, parse_datetime("2026-01-01T00:00:00Z"));
  EXPECT_EQ(requests_to("/acme/Web%20Shop/Blue/_apis/work/teamsettings/iterations?api-version=7.0"), 1);
  EXPECT_EQ(tracker_failure_of([&] { tracker->list_iterations("Red"); }).status, 404);

  // 250 closed stories: 2 points each in Sprint 1 (100), 1 in Sprint 2 (80), 4 in Sprint 3 (70),
  // plus items the window or the query must leave out.
  auto closed = [&](const char* sprint, int count, double points, const char* date, const char* state = "Closed",
                    const char* type = "User Story", const char* project = "Web Shop") {
    for (int i = 0; i < count; ++i)
      boards_.add_work_item(project, type,
                            Json{{"System.Title", "done"}, {"System.State", state}, {"System.IterationPath", std::string("Web Shop\\") + sprint},
                                 {"Microsoft.VSTS.Scheduling.StoryPoints", points},
                                 {"Microsoft.VSTS.Common.ClosedDate", std::string(date) + "T1" + std::to_string(i % 10) + ":00:00Z"}});
  };
  closed("Sprint 1", 100, 2, "2026-01-10");
  closed("Sprint 2", 80, 1, "2026-02-10", "Done");
  closed("Sprint 3", 70, 4, "2026-03-10", "Resolved");
  closed("Sprint 3", 5, 100, "2026-03-10", "Active");           // not closed
  closed("Sprint 3", 5, 100, "2026-03-10", "Closed", "Epic");    // not a story
  closed("Sprint 3", 5, 100, "2026-03-10", "Closed", "User Story", "Mobile");  // another project
  closed("Sprint 1", 5, 100, "2025-06-10");                     // closed before the window

  VelocitySummary velocity = tracker->compute_velocity("Blue", 6);
  ASSERT_TRUE(velocity.available) << velocity.reason.value_or("");
  // Samples follow the sprints' chronological order: Sprint 1 gives 100×2 = 200, Sprint 2 gives
  // 80×1 = 80 and Sprint 3 gives 70×4 = 280. Their mean is 560/3.
  EXPECT_THAT(velocity.samples, ElementsAre(200.0, 80.0, 280.0));
  EXPECT_DOUBLE_EQ(velocity.mean_per_sprint, 560.0 / 3);
  EXPECT_EQ(velocity.team, "Blue");

  VelocitySummary last_two = tracker->compute_velocity("Blue", 2);
  EXPECT_THAT(last_two.samples, ElementsAre(80.0, 280.0));

  int batches = 0;
  for (const auto& r : boards_.requests()) {
    if (r.target.find("workitemsbatch") == std::string::npos) continue;
    ++batches;
    // No batch request may carry more than 200 ids.
    EXPECT_LE(Json::parse(r.body)["ids"].size(), 200u);
  }
  // The six-sprint window has 250 closed ids, fetched as 200 + 50. The two-sprint window has 80 +
  // 70 = 150, fetched in one batch.
  EXPECT_EQ(batches, 3);  // 250 ids in two batches, then the last two sprints' 150 in one

  // Results are sorted newest first. The oldest item belongs to Sprint 1 and maps to Blue's
  // iteration id, and the last argument caps the count.
  std::vector<WorkItem> items = tracker->list_closed_work_items(*parse_datetime("2026-01-01T00:00:00Z"), WorkItemKind::Story, 1000);
  ASSERT_EQ(items.size(), 250u);
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), [](const WorkItem& a, const WorkItem& b) { return *a.closed_at > *b.closed_at; }));
  EXPECT_EQ(items.back().iteration_id, ids["Sprint 1"]);
  EXPECT_EQ(items.front().iteration_path, "Web Shop\\Sprint 3");
  EXPECT_EQ(tracker->list_closed_work_items(*parse_datetime("2026-01-01T00:00:00Z"), WorkItemKind::Story, 30).size(), 30u);
}

TEST_F(AzureDevOpsTest, VelocityWindowsWithoutASignal) {
  auto tracker = adapter();
  struct Case {
    int window;
    const char* reason;
  };
  // A window below 1 is refused before anything is read. With only a future iteration there is no
  // past sprint to measure.
  const Case cases[] = {{0, "window_sprints must be at least 1"}, {-2, "window_sprints must be at least 1"},
                        {6, "no past iterations on record"}};
  boards_.add_iteration("Web Shop", "Web Shop Team", FakeAzureIteration{"", "Sprint 9", "", "future"});
  for (const auto& c : cases) {
    VelocitySummary velocity = tracker->compute_velocity(std::nullopt, c.window);
    EXPECT_FALSE(velocity.available);
    EXPECT_EQ(velocity.reason, c.reason);
    // The window is echoed back even when it is invalid.
    EXPECT_EQ(velocity.window_sprints, c.window);
  }
  VelocitySummary unknown_team = tracker->compute_velocity("Red", 6);
  EXPECT_FALSE(unknown_team.available);
  EXPECT_THAT(*unknown_team.reason, HasSubstr("azure-devops GET Red/_apis/work/teamsettings/iterations -> 404"));
}

TEST_F(AzureDevOpsTest, BasicProcessVelocityReadsEffort) {
  boards_.add_project("Basic Shop", "basic");
  boards_.add_iteration("Basic Shop", "Basic Shop Team",
                        FakeAzureIteration{"", "Sprint 1", "", "past", "2026-01-01T00:00:00Z", "2026-01-14T00:00:00Z"});
  boards_.add_work_item("Basic Shop", "Issue",
                        Json{{"System.State", "Done"}, {"System.IterationPath", "Basic Shop\\Sprint 1"},
                             {"Microsoft.VSTS.Scheduling.Effort", 8}, {"Microsoft.VSTS.Common.ClosedDate", "2026-01-05T09:00:00Z"}});
  AzureDevOpsAdapter tracker(AzureDevOpsSettings{"acme", "Basic Shop", kAzurePat, "basic"}, options_);
  VelocitySummary velocity = tracker.compute_velocity(std::nullopt, 6);
  ASSERT_TRUE(velocity.available) << velocity.reason.value_or("");
  // The basic process reads the Effort field, so the one closed issue gives a sample of 8.
  EXPECT_THAT(velocity.samples, ElementsAre(8.0));
}

// What the fake refuses, as the service does: the adapter's requests must never meet these.
TEST_F(AzureDevOpsTest, FakeRefusesTimesWithoutPrecisionAndOversizedBatches) {
  AzureDevOpsRest rest("azure-devops", kAzurePat, options_);
  const std::string query = "SELECT [System.Id] FROM WorkItems WHERE [Microsoft.VSTS.Common.ClosedDate] >= '2026-01-01T00:00:00Z'";
  // The fields are the method, path, query parameters, JSON body, content type and the label used
  // in error messages.
  RestCall wiql{"POST", "/acme/Web%20Shop/_apis/wit/wiql", {}, Json{{"query", query}}, "application/json", "_apis/wit/wiql"};
  auto refused = tracker_failure_of([&] { rest.send(wiql); });
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.message, HasSubstr("time part"));
  // The same query is accepted once timePrecision is set.
  wiql.query = {{"timePrecision", "true"}};
  EXPECT_EQ(rest.send(wiql)["workItems"], Json::array());

  std::vector<int> ids(201, 1);
  RestCall batch{"POST", "/acme/Web%20Shop/_apis/wit/workitemsbatch", {}, Json{{"ids", ids}}, "application/json", "batch"};
  EXPECT_EQ(tracker_failure_of([&] { rest.send(batch); }).status, 400);
  // 201 ids are refused and exactly 200 are accepted.
  ids.resize(200);
  batch.body = Json{{"ids", ids}};
  EXPECT_EQ(rest.send(batch)["count"], 0);
}

}  // namespace
}  // namespace corvantis::trackers
