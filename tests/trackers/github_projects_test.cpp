// The GitHub Projects adapter against the stateful fake service, over real HTTP on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/scoped_env.h"
#include "corvantis/trackers/github_projects_adapter.h"
#include "fakes/fake_github.h"

namespace corvantis::trackers {
namespace {

using core::Json;
using std::chrono::milliseconds;
using testing::FakeGitHubFault;
using testing::FakeGitHubIssue;
using testing::FakeGitHubOwner;
using ::testing::HasSubstr;
using ::testing::Not;

// Exercises the GitHub Projects tracker adapter end to end against a fake GitHub that keeps
// issues, boards, field values, counters and a log of received requests, all reached over real
// HTTP. The fixture points the adapter at the fake through environment variables and seeds one
// organisation board with status, text, number and iteration fields. It also records retry sleeps
// instead of sleeping. Most tests push a plan, inspect the fake's state and counters, then push
// again to check that nothing is duplicated, that injected faults are repaired and that the token
// never leaks into errors. Standalone tests cover settings parsing and the plan marker.
constexpr const char* kGhToken = "ghp_RecognisableToken4242";
constexpr const char* kGhRepo = "acme/web";

// Builds a plan item from positional values; parent, points and iteration default to absent, so
// most calls pass only id, kind and title.
PushPlanItem gh_item(std::string local_id, WorkItemKind kind, std::string title, std::optional<std::string> parent = std::nullopt,
                     std::optional<double> points = std::nullopt, std::optional<std::string> iteration = std::nullopt) {
  PushPlanItem item;
  item.local_id = std::move(local_id);
  item.kind = kind;
  item.title = std::move(title);
  item.parent_local_id = std::move(parent);
  item.story_points = points;
  item.iteration_path = std::move(iteration);
  return item;
}

// Linear search that returns the first matching row; throwing instead of returning a sentinel
// makes a missing row fail the test rather than yield a dangling reference.
const PushResultItem& gh_row(const PushResult& result, const std::string& local_id) {
  for (const auto& row : result.mappings)
    if (row.local_id == local_id) return row;
  throw std::runtime_error("no row for " + local_id);
}

// Returns the status code of the TrackerError the call throws and stores its message if asked, or
// 0 when nothing is thrown; any other exception type propagates and fails the test.
int gh_status_of(const std::function<void()>& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const TrackerError& e) {
    if (message) *message = e.what();
    return e.status_code();
  }
  return 0;
}

class GitHubProjectsTest : public ::testing::Test {
 protected:
  // env_ is declared before github_, so it exists when the variables are set. The adapter reads
  // the API address and the token from the environment, which sends every call to the fake on
  // loopback.
  GitHubProjectsTest() : github_(kGhToken) {
    env_.set("CORVANTIS_GITHUB_API_URL", github_.base_url());
    env_.set("GITHUB_TOKEN", kGhToken);
    github_.add_repository(kGhRepo);
    board_ = github_.add_board("acme", FakeGitHubOwner::Organization, 3, "Delivery");
    github_.add_status_field(board_, "Status", {"Todo", "In Progress", "Done"});
    github_.add_text_field(board_, "Notes");
    github_.add_number_field(board_, "Story Points");
    // Sprint 9 is the only entry with the last flag false and lies far ahead, which is why the
    // velocity tests get samples only for it-1 to it-3.
    github_.add_iteration_field(board_, "Iteration",
                                {{"it-1", "Sprint 1", "2025-03-03", 14, true},
                                 {"it-2", "Sprint 2", "2025-03-17", 14, true},
                                 {"it-3", "Sprint 3", "2025-03-31", 14, true},
                                 {"it-9", "Sprint 9", "2099-01-05", 14, false}});
    // Replacing the sleep keeps retry backoff from delaying the suite and lets the rate-limit test
    // count retries through waits_.
    options_.sleep = [this](milliseconds wait) { waits_.push_back(wait); };
  }

  // The defaults match the board seeded in the constructor; the token is set directly here, while
  // the environment copy serves paths that read it themselves.
  GitHubProjectsSettings settings(std::string owner = "acme", long long number = 3) const {
    GitHubProjectsSettings s;
    s.token = kGhToken;
    s.owner = std::move(owner);
    s.project_number = number;
    s.repo = kGhRepo;
    return s;
  }
  // A fresh adapter per call means every push resolves the board again, and that request is
  // counted in the request totals checked below.
  std::unique_ptr<GitHubProjectsAdapter> adapter() const { return std::make_unique<GitHubProjectsAdapter>(settings(), options_); }
  PushResult push(const PushPlan& plan, bool dry_run = false) const { return adapter()->push_plan(plan, dry_run); }
  // value() throws if the row has no external id, so a row that failed before an issue existed
  // cannot pass silently.
  long long number_of(const PushResultItem& row) const { return std::stoll(row.external_id.value()); }

  // The story comes before its epic, so the push test shows the adapter reorders by kind. Its
  // iteration is given by title and the feature's by id. The trailing whitespace in the
  // description must be trimmed from the body, and the cv:story tag must not be added twice.
  static PushPlan sample_plan() {
    PushPlan plan;
    plan.items = {gh_item("s1", WorkItemKind::Story, "Pay with card", "e1", 5, "Sprint 2"),
                  gh_item("e1", WorkItemKind::Epic, "Checkout"),
                  gh_item("f1", WorkItemKind::Feature, "Card payments", "e1", std::nullopt, "it-3")};
    plan.items[0].description = "As a buyer I pay.  \n\n";
    plan.items[0].tags = {"payments", "cv:story"};
    return plan;
  }

  testing::ScopedEnv env_;
  testing::FakeGitHub github_;
  std::string board_;
  RestOptions options_;
  std::vector<milliseconds> waits_;
};

// The token key in the configuration is ignored; only the environment supplies it, with
// surrounding whitespace trimmed.
TEST(GitHubProjectsSettingsTest, ReadsTheConfigurationMapAndTheTokenFromTheEnvironmentOnly) {
  testing::ScopedEnv env;
  env.set("GITHUB_TOKEN", "  tok-1 \n");
  GitHubProjectsSettings s = github_projects_settings(Json{{"owner", " acme "},
                                                            {"project_number", "7"},
                                                            {"repo", " acme/web "},
                                                            {"token", "from-config"},
                                                            {"points_field", "Estimate"},
                                                            {"closed_status_values", Json::array({" Shipped ", 3, ""})}});
  EXPECT_EQ(s.token, "tok-1");
  EXPECT_EQ(s.owner, "acme");
  EXPECT_EQ(s.project_number, 7);
  EXPECT_EQ(s.repo, "acme/web");
  EXPECT_EQ(s.status_field, "Status");
  EXPECT_EQ(s.points_field, "Estimate");
  // Closed status values are trimmed strings, a number is turned into its text, and an empty entry
  // is dropped, so three inputs give two values.
  EXPECT_EQ(s.closed_status_values, (std::vector<std::string>{"Shipped", "3"}));
  EXPECT_EQ(s.missing(), std::nullopt);

  struct Case {
    Json project_number;
    long long expected;
  };
  // project_number accepts an integer or a decimal string, truncates a float (7.9 becomes 7), and
  // maps anything else, including a fractional string, null or an array, to 0.
  for (const auto& c : std::vector<Case>{{7, 7}, {"12", 12}, {7.9, 7}, {"x", 0}, {"7.5", 0}, {nullptr, 0}, {Json::array(), 0}})
    EXPECT_EQ(github_projects_settings(Json{{"project_number", c.project_number}}).project_number, c.expected)
        << c.project_number.dump();
}

TEST(GitHubProjectsSettingsTest, NamesWhatIsMissingInOrder) {
  testing::ScopedEnv env;
  env.unset("GITHUB_TOKEN");
  struct Case {
    std::optional<Json> config;
    bool token;
    std::string reason;
  };
  const Json full{{"owner", "acme"}, {"project_number", 3}, {"repo", "acme/web"}};
  // Each case fills every requirement before the one it expects, so the cases prove the check
  // order: token, owner, project number, then repo, where a blank repo counts as missing after
  // trimming.
  std::vector<Case> cases{{full, false, "missing GITHUB_TOKEN (stored secret)"},
                          {std::nullopt, true, "missing config.owner"},
                          {Json{{"owner", "acme"}}, true, "missing config.project_number"},
                          {Json{{"owner", "acme"}, {"project_number", 3}, {"repo", "  "}}, true, "missing config.repo (owner/name)"}};
  for (const auto& c : cases) {
    if (c.token) env.set("GITHUB_TOKEN", "t");
    else env.unset("GITHUB_TOKEN");
    EXPECT_EQ(github_projects_settings(c.config).missing().value_or(""), c.reason);
  }
  // link_to_repo ignores its argument and builds the board address from owner and number; without
  // a project number it returns nothing.
  auto adapter = make_github_projects_tracker(full);
  EXPECT_EQ(adapter->name(), "github-projects");
  EXPECT_EQ(adapter->required_env_vars(), (std::vector<std::string>{"GITHUB_TOKEN"}));
  EXPECT_EQ(adapter->link_to_repo("any"), "https://github.com/orgs/acme/projects/3");
  EXPECT_EQ(make_github_projects_tracker(Json{{"owner", "acme"}})->link_to_repo("any"), std::nullopt);
}

// Area and title are trimmed and the title case-folded before hashing, so the first expectation
// equals the marker in the body of "Pay with card" pushed under area Web/Checkout in the push test
// below. The kind is part of the input, so a feature and an epic with the same title differ.
TEST(GitHubProjectsMarkerTest, IsTheSha1PrefixOfAreaKindAndFoldedTitle) {
  EXPECT_EQ(github_plan_marker(std::string(" Web/Checkout "), WorkItemKind::Story, "  Pay With CARD "),
            "<!-- corvantis:plan-id=2fe16d61813fa931 -->");
  EXPECT_EQ(github_plan_marker(std::nullopt, WorkItemKind::Epic, "Checkout"), "<!-- corvantis:plan-id=5d12d257417a3cdc -->");
  EXPECT_NE(github_plan_marker(std::nullopt, WorkItemKind::Feature, "Checkout"),
            github_plan_marker(std::nullopt, WorkItemKind::Epic, "Checkout"));
  // Titles are folded with full Unicode lower-casing, so accented, Greek and Turkish capitals match the
  // markers already carried by pushed issues.
  EXPECT_EQ(github_plan_marker(std::nullopt, WorkItemKind::Story, "\xC3\x89" "cole"), "<!-- corvantis:plan-id=e5ab4303af9be043 -->");
  EXPECT_EQ(github_plan_marker(std::nullopt, WorkItemKind::Story, "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\x9A\xCE\x91\xCE\x99"),
            "<!-- corvantis:plan-id=840c6d2045fe0bdb -->");
  EXPECT_EQ(github_plan_marker(std::nullopt, WorkItemKind::Story, "\xC4\xB0stanbul"), "<!-- corvantis:plan-id=a5d15381349acace -->");
}

// The empty request log at the end proves the settings are checked before any network call. Push
// and set_state throw 412 with the adapter name prefixed, while health and velocity return the
// bare reason.
TEST_F(GitHubProjectsTest, NotConfiguredSendsNothing) {
  GitHubProjectsSettings s = settings();
  s.repo.clear();
  GitHubProjectsAdapter unconfigured(s, options_);
  Json health = unconfigured.health();
  EXPECT_EQ(health["available"], false);
  EXPECT_EQ(health["reason"], "missing config.repo (owner/name)");
  std::string message;
  EXPECT_EQ(gh_status_of([&] { unconfigured.push_plan(sample_plan(), false); }, &message), 412);
  EXPECT_EQ(message, "github-projects: missing config.repo (owner/name)");
  EXPECT_EQ(gh_status_of([&] { unconfigured.set_state("1", "done", std::nullopt); }), 412);
  EXPECT_EQ(unconfigured.compute_velocity(std::nullopt, 6).reason, "missing config.repo (owner/name)");
  EXPECT_TRUE(github_.requests().empty());
}

TEST_F(GitHubProjectsTest, HealthResolvesTheBoardOfAnOrganisationOrAUser) {
  Json health = adapter()->health();
  EXPECT_EQ(health["available"], true);
  EXPECT_EQ(health["project_id"], board_);
  EXPECT_EQ(health["project_title"], "Delivery");
  EXPECT_EQ(health["repo"], kGhRepo);

  // A user-owned board resolves through the same call and receives number fields on push just like
  // the organisation board.
  std::string user_board = github_.add_board("octo", FakeGitHubOwner::User, 1, "Mine");
  github_.add_number_field(user_board, "Story Points");
  GitHubProjectsAdapter user(settings("octo", 1), options_);
  EXPECT_EQ(user.health()["project_id"], user_board);
  PushPlan plan;
  plan.items = {gh_item("s1", WorkItemKind::Story, "Profile page", std::nullopt, 2)};
  PushResult result = user.push_plan(plan, false);
  ASSERT_TRUE(result.errors.empty()) << *result.errors[0].error;
  EXPECT_EQ(github_.item_value(user_board, kGhRepo, number_of(result.mappings[0]), "Story Points"), 2.0);

  // Health reports a board that cannot be resolved as unavailable with a 404 status, while a push
  // under an unknown owner throws 404 for the whole push instead of returning per-item rows.
  Json missing = GitHubProjectsAdapter(settings("acme", 99), options_).health();
  EXPECT_EQ(missing["available"], false);
  EXPECT_EQ(missing["status_code"], 404);
  EXPECT_EQ(missing["reason"], "github-projects: project #99 not found under 'acme'");
  EXPECT_EQ(gh_status_of([&] { GitHubProjectsAdapter(settings("nobody", 3), options_).push_plan(sample_plan(), false); }), 404);
}

TEST_F(GitHubProjectsTest, PushCreatesLabelledIssuesWithParentsAndBoardFields) {
  // The web base changes only the URLs returned in the rows; API calls still go to the fake's base
  // URL.
  github_.set_web_base("https://github.example");
  PushPlan plan = sample_plan();
  plan.area_path = "Web/Checkout";
  PushResult result = push(plan);
  ASSERT_TRUE(result.errors.empty()) << *result.errors[0].error;
  EXPECT_EQ(result.provider, "github-projects");
  ASSERT_EQ(result.mappings.size(), 3u);
  EXPECT_EQ(result.mappings[0].local_id, "e1");  // epics, features, stories
  EXPECT_EQ(result.mappings[1].local_id, "f1");
  EXPECT_EQ(result.mappings[2].local_id, "s1");

  const long long epic = number_of(gh_row(result, "e1"));
  const long long story = number_of(gh_row(result, "s1"));
  EXPECT_EQ(gh_row(result, "s1").url, "https://github.example/acme/web/issues/" + std::to_string(story));
  EXPECT_FALSE(gh_row(result, "s1").skipped);
  auto issue = github_.issue(kGhRepo, story).value();
  EXPECT_EQ(issue.title, "Pay with card");
  // Body layout: the trimmed description, a visible parent reference, the plan marker, a hidden
  // parent marker and the area footer, each separated by a blank line. The epic has no description
  // or parent, so its body starts with the marker.
  EXPECT_EQ(issue.body, "As a buyer I pay.\n\nParent: #" + std::to_string(epic) + "\n\n" +
                            "<!-- corvantis:plan-id=2fe16d61813fa931 -->\n\n<!-- corvantis:parent=" + std::to_string(epic) +
                            " -->\n\n<sub>area: Web/Checkout</sub>\n");
  // Labels are the plan tags followed by the kind label, which is not repeated when a tag already
  // supplies it.
  EXPECT_EQ(issue.labels, (std::vector<std::string>{"payments", "cv:story"}));
  EXPECT_EQ(github_.issue(kGhRepo, epic)->labels, (std::vector<std::string>{"cv:epic"}));
  EXPECT_EQ(github_.issue(kGhRepo, epic)->body, github_plan_marker(plan.area_path, WorkItemKind::Epic, "Checkout") +
                                                    "\n\n<sub>area: Web/Checkout</sub>\n");

  EXPECT_EQ(github_.board_item_count(board_), 3);
  EXPECT_EQ(github_.item_value(board_, kGhRepo, story, "Story Points"), 5.0);
  // The story names its iteration by title and the feature by id, and both resolve to the
  // iteration id stored on the board.
  EXPECT_EQ(github_.item_value(board_, kGhRepo, story, "Iteration"), "it-2");  // by title
  EXPECT_EQ(github_.item_value(board_, kGhRepo, number_of(gh_row(result, "f1")), "Iteration"), "it-3");  // by id

  // Every request, REST or GraphQL, carries the bearer token, a JSON accept header and the
  // adapter's user agent.
  for (const auto& request : github_.requests()) {
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kGhToken);
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "corvantis-github-projects-adapter");
  }
}

TEST_F(GitHubProjectsTest, ParentThatFailedOrIsMissingLeavesNoParentLink) {
  // Only the first issue create fails. Epics go first, so the epic becomes the single error row
  // with the 502 in its message.
  github_.force(FakeGitHubFault::ServerError, 1, "POST /repos/acme/web/issues");
  PushPlan plan;
  plan.items = {gh_item("e1", WorkItemKind::Epic, "Checkout"), gh_item("s1", WorkItemKind::Story, "Pay", "e1"),
                gh_item("s2", WorkItemKind::Story, "Refund", "nowhere")};
  PushResult result = push(plan);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].local_id, "e1");
  EXPECT_THAT(*result.errors[0].error, HasSubstr("-> 502"));
  // A story whose parent failed and one whose parent is not in the plan are both still created,
  // with no visible or hidden parent reference.
  for (const char* id : {"s1", "s2"}) {
    auto issue = github_.issue(kGhRepo, number_of(gh_row(result, id))).value();
    EXPECT_THAT(issue.body, Not(HasSubstr("Parent:")));
    EXPECT_THAT(issue.body, Not(HasSubstr("corvantis:parent")));
  }
}

TEST_F(GitHubProjectsTest, SamePlanTwiceCreatesEachIssueOnceAndChangesNothingTheSecondTime) {
  PushResult first = push(sample_plan());
  ASSERT_TRUE(first.errors.empty());
  // Snapshots taken after the first push, so the second push can be shown to write nothing at all.
  const auto after_first = github_.counters();
  const auto requests_first = github_.requests().size();

  PushResult second = push(sample_plan());
  ASSERT_TRUE(second.errors.empty()) << *second.errors[0].error;
  for (const char* id : {"e1", "f1", "s1"}) EXPECT_EQ(gh_row(second, id).external_id, gh_row(first, id).external_id);
  const auto after_second = github_.counters();
  EXPECT_EQ(after_second.issues_created, after_first.issues_created);
  EXPECT_EQ(after_second.issues_updated, after_first.issues_updated);
  EXPECT_EQ(after_second.items_added, after_first.items_added);
  EXPECT_EQ(after_second.field_sets, after_first.field_sets);
  EXPECT_EQ(github_.issues(kGhRepo).size(), 3u);
  EXPECT_EQ(github_.board_item_count(board_), 3);
  // Board resolution, one board page and the issue list, which holds the whole repository: no search.
  EXPECT_EQ(github_.requests().size() - requests_first, 3u);
  EXPECT_EQ(after_second.searches, after_first.searches);
}

TEST_F(GitHubProjectsTest, ChangedItemIsUpdatedInPlace) {
  PushResult first = push(sample_plan());
  PushPlan changed = sample_plan();
  changed.items[0].description = "As a buyer I pay by card.";
  // Points and iteration change on the board, while description and tags change on the issue.
  changed.items[0].story_points = 8;
  changed.items[0].iteration_path = "Sprint 3";
  changed.items[0].tags = {"urgent"};
  const auto before = github_.counters();
  PushResult second = push(changed);
  ASSERT_TRUE(second.errors.empty());
  const long long story = number_of(gh_row(second, "s1"));
  EXPECT_EQ(story, number_of(gh_row(first, "s1")));
  const auto after = github_.counters();
  EXPECT_EQ(after.issues_created, before.issues_created);
  // One issue update carries both the new body and the new labels, and the two board fields are
  // two field sets; the existing board item is reused.
  EXPECT_EQ(after.issues_updated, before.issues_updated + 1);
  EXPECT_EQ(after.field_sets, before.field_sets + 2);
  EXPECT_EQ(after.items_added, before.items_added);
  auto issue = github_.issue(kGhRepo, story).value();
  EXPECT_THAT(issue.body, ::testing::StartsWith("As a buyer I pay by card.\n\n"));
  // Labels are replaced, not merged: "payments" disappears and the kind label is still appended.
  EXPECT_EQ(issue.labels, (std::vector<std::string>{"urgent", "cv:story"}));
  EXPECT_EQ(github_.item_value(board_, kGhRepo, story, "Story Points"), 8.0);
  EXPECT_EQ(github_.item_value(board_, kGhRepo, story, "Iteration"), "it-3");
}

TEST_F(GitHubProjectsTest, ValuesChangedOnTheBoardByHandAreWrittenBack) {
  PushResult first = push(sample_plan());
  const long long story = number_of(gh_row(first, "s1"));
  // The adapter compares the board's current value with the plan, not with what it last wrote, so
  // this hand edit is detected and reset to 5.
  github_.set_item_value(board_, kGhRepo, story, "Story Points", 1);
  PushResult second = push(sample_plan());
  ASSERT_TRUE(second.errors.empty());
  EXPECT_EQ(github_.item_value(board_, kGhRepo, story, "Story Points"), 5.0);
}

TEST_F(GitHubProjectsTest, SameMarkerTwiceInOneRunIsOneIssue) {
  github_.set_search_lag(-1);
  PushPlan plan;
  // Titles that differ only in case and surrounding spaces produce the same marker, so the second
  // item maps to the issue created for the first one in this run.
  plan.items = {gh_item("a", WorkItemKind::Story, "Login page"), gh_item("b", WorkItemKind::Story, "  LOGIN page ")};
  PushResult result = push(plan);
  ASSERT_TRUE(result.errors.empty());
  EXPECT_EQ(gh_row(result, "a").external_id, gh_row(result, "b").external_id);
  EXPECT_EQ(github_.issues(kGhRepo).size(), 1u);
  EXPECT_EQ(github_.issue(kGhRepo, 1)->title, "  LOGIN page ");  // the later item's title wins, as an update
  EXPECT_EQ(github_.board_item_count(board_), 1);
}

TEST_F(GitHubProjectsTest, QuickRePushWhileSearchLagsCreatesNothing) {
  github_.set_search_lag(-1);
  PushPlan plan = sample_plan();
  // Adding 120 stories gives 123 issues, more than one page of the issue list, so the re-push has
  // to find markers beyond the first page.
  for (int i = 0; i < 120; ++i) plan.items.push_back(gh_item("x" + std::to_string(i), WorkItemKind::Story, "Story " + std::to_string(i)));
  PushResult first = push(plan);
  ASSERT_TRUE(first.errors.empty());
  PushResult second = push(plan);
  ASSERT_TRUE(second.errors.empty());
  EXPECT_EQ(github_.issues(kGhRepo).size(), 123u);  // more than one page of the issue list
  EXPECT_EQ(github_.board_item_count(board_), 123);
  for (const auto& row : first.mappings) EXPECT_EQ(gh_row(second, row.local_id).external_id, row.external_id);
}

TEST_F(GitHubProjectsTest, QuickRePushInABusyRepositoryCreatesNothing) {
  // Older unrelated issues put the new ones far from the oldest ones in the listing.
  for (int i = 0; i < 450; ++i) github_.seed_issue(kGhRepo, FakeGitHubIssue{0, "", "Older " + std::to_string(i)});
  github_.set_search_lag(-1);
  PushResult first = push(sample_plan());
  ASSERT_TRUE(first.errors.empty());
  PushResult second = push(sample_plan());
  ASSERT_TRUE(second.errors.empty());
  EXPECT_EQ(github_.issues(kGhRepo).size(), 453u);
  // The search count checked here is the total across both pushes of the three-item plan.
  EXPECT_EQ(github_.counters().searches, 6);  // the listing never reaches the oldest issues here
  for (const auto& row : first.mappings) EXPECT_EQ(gh_row(second, row.local_id).external_id, row.external_id);
}

TEST_F(GitHubProjectsTest, FailedIssueListingFailsOnlyTheItemThatNeededIt) {
  // Only the first issue listing fails. The epic, processed first, needed it and becomes an error
  // row with no id instead of being created without a duplicate check.
  github_.force(FakeGitHubFault::ServerError, 1, "GET /repos/acme/web/issues?");
  PushResult result = push(sample_plan());
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].local_id, "e1");
  EXPECT_EQ(result.errors[0].external_id, std::nullopt);
  // The other two items are still created; the listing failure was not taken as "no existing
  // issues", and the next listing is counted as the one served.
  EXPECT_EQ(github_.counters().issues_created, 2);
  EXPECT_EQ(github_.counters().issue_lists, 1);  // served: the one after the failed one
}

TEST_F(GitHubProjectsTest, LowestNumberWinsWhenSeveralIssuesCarryTheMarker) {
  const std::string marker = github_plan_marker(std::nullopt, WorkItemKind::Story, "Login page");
  // An old duplicate that only the search finds, a newer one both find, and a pull request quoting it.
  const long long oldest = github_.seed_issue(kGhRepo, FakeGitHubIssue{0, "", "Login page", marker + "\n"});
  for (int i = 0; i < 250; ++i) github_.seed_issue(kGhRepo, FakeGitHubIssue{0, "", "Filler " + std::to_string(i)});
  const long long newer = github_.seed_issue(kGhRepo, FakeGitHubIssue{0, "", "Login page", marker + "\n"});
  // A pull request quoting the marker must be ignored even though it is the newest match.
  FakeGitHubIssue pr{0, "", "Login page", marker + "\n"};
  pr.pull_request = true;
  github_.seed_issue(kGhRepo, pr);

  PushPlan plan;
  plan.items = {gh_item("a", WorkItemKind::Story, "Login page")};
  PushResult result = push(plan);
  ASSERT_TRUE(result.errors.empty());
  // The lowest issue number among real issues carrying the marker wins, and only that issue is put
  // on the board.
  EXPECT_EQ(number_of(result.mappings[0]), oldest);
  EXPECT_EQ(github_.counters().issues_created, 0);
  EXPECT_EQ(github_.counters().searches, 1);  // the listing did not reach the oldest issue
  EXPECT_EQ(github_.items_of_issue(board_, kGhRepo, oldest), 1);
  EXPECT_EQ(github_.items_of_issue(board_, kGhRepo, newer), 0);
}

TEST_F(GitHubProjectsTest, BoardFailureKeepsTheIssueNumberInTheRowAndARePushRepairsIt) {
  // The issue is created, but adding it to the board fails once, so the row is an error that still
  // carries the issue number and URL.
  github_.force(FakeGitHubFault::ServerError, 1, "addProjectV2ItemById");
  PushPlan plan;
  plan.items = {gh_item("s1", WorkItemKind::Story, "Login page", std::nullopt, 3)};
  PushResult first = push(plan);
  ASSERT_EQ(first.errors.size(), 1u);
  const auto& row = first.mappings[0];
  EXPECT_EQ(row.external_id, "1");
  EXPECT_EQ(row.url, "https://github.com/acme/web/issues/1");
  EXPECT_THAT(row.error.value_or(""), HasSubstr("/graphql -> 502"));
  EXPECT_EQ(github_.board_item_count(board_), 0);

  // On the second push the item is added to the board but setting the points fails, and the row
  // still points at issue 1 rather than a new issue.
  github_.force(FakeGitHubFault::ServerError, 1, "updateProjectV2ItemFieldValue");
  PushResult second = push(plan);
  ASSERT_EQ(second.errors.size(), 1u);
  EXPECT_EQ(second.mappings[0].external_id, "1");

  // The third push completes the repair: still one issue, one board item and the points written.
  PushResult third = push(plan);
  EXPECT_TRUE(third.errors.empty());
  EXPECT_EQ(github_.issues(kGhRepo).size(), 1u);
  EXPECT_EQ(github_.board_item_count(board_), 1);
  EXPECT_EQ(github_.item_value(board_, kGhRepo, 1, "Story Points"), 3.0);
}

TEST_F(GitHubProjectsTest, CreateWhoseAnswerWasLostIsLookedUpNotSentAgain) {
  // The client gives up after 300 ms while the fake holds the create answer for 3000 ms, so the
  // first issue exists but the adapter never saw its number.
  options_.timeout = milliseconds(300);
  github_.set_search_lag(-1);
  github_.lose_next_create_answer(milliseconds(3000));
  PushPlan plan;
  plan.items = {gh_item("s1", WorkItemKind::Story, "Login page", std::nullopt, 2), gh_item("s2", WorkItemKind::Story, "Logout")};
  PushResult result = push(plan);
  ASSERT_TRUE(result.errors.empty()) << *result.errors[0].error;
  EXPECT_EQ(gh_row(result, "s1").external_id, "1");
  EXPECT_EQ(gh_row(result, "s2").external_id, "2");
  // Two creates for two items: the adapter finds the issue whose answer was lost instead of
  // posting it again, then sets its points and goes on with the second item.
  EXPECT_EQ(github_.counters().issues_created, 2);
  EXPECT_EQ(github_.item_value(board_, kGhRepo, 1, "Story Points"), 2.0);
}

TEST_F(GitHubProjectsTest, RateLimitedPushIsReportedAs429AndResumesWithoutDuplicates) {
  // The exhausted quota outlasts both retries of the board resolution: the push as a whole is 429.
  github_.force(FakeGitHubFault::QuotaExhausted, 3);
  // Board resolution fails all three attempts, which waits_ shows as two recorded backoff sleeps,
  // so the push as a whole throws 429 instead of returning error rows.
  EXPECT_EQ(gh_status_of([&] { push(sample_plan()); }), 429);
  EXPECT_EQ(waits_.size(), 2u);

  // Later, within one push: the issue creates of two items run into the quota and become error rows.
  github_.force(FakeGitHubFault::QuotaExhausted, 3, "POST /repos/acme/web/issues");
  // Six forced failures against the create path: with three attempts per item, the first two items
  // in kind order each use up three and fail, and the third item's create succeeds, leaving one
  // issue.
  github_.force(FakeGitHubFault::TooManyRequests, 3, "POST /repos/acme/web/issues");
  PushResult first = push(sample_plan());
  ASSERT_EQ(first.errors.size(), 2u);
  EXPECT_THAT(*first.errors[0].error, HasSubstr("rate limit"));
  EXPECT_EQ(github_.issues(kGhRepo).size(), 1u);

  PushResult second = push(sample_plan());
  ASSERT_TRUE(second.errors.empty());
  EXPECT_EQ(github_.issues(kGhRepo).size(), 3u);
  EXPECT_EQ(github_.board_item_count(board_), 3);
  // The row created on the first push keeps its issue number on the second, while the two failed
  // items are created then.
  EXPECT_EQ(gh_row(second, first.mappings[2].local_id).external_id, first.mappings[2].external_id);

  github_.force(FakeGitHubFault::GraphqlRateLimited, 3, "updateProjectV2ItemFieldValue");
  // A GraphQL rate-limit answer on the status update is reported as 429 too, and the state name
  // matches case-insensitively.
  EXPECT_EQ(gh_status_of([&] { adapter()->set_state("1", "Done", std::nullopt); }), 429);
}

TEST_F(GitHubProjectsTest, DryRunSendsNothingAfterBoardResolution) {
  PushResult result = push(sample_plan(), true);
  EXPECT_TRUE(result.dry_run);
  ASSERT_EQ(result.mappings.size(), 3u);
  for (const auto& row : result.mappings) {
    EXPECT_TRUE(row.skipped);
    EXPECT_EQ(row.external_id, std::nullopt);
    EXPECT_EQ(row.url, std::nullopt);
  }
  auto requests = github_.requests();
  // The only request is the board resolution query; no issue listing, create or board write
  // happens in a dry run.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].body, HasSubstr("repositoryOwner"));
  EXPECT_TRUE(github_.issues(kGhRepo).empty());
}

TEST_F(GitHubProjectsTest, UnknownIterationIsLeftUnsetWithoutError) {
  PushPlan plan;
  // No points and an iteration title that matches nothing, so no board field is written at all and
  // the item is still not an error.
  plan.items = {gh_item("s1", WorkItemKind::Story, "Login page", std::nullopt, std::nullopt, "Sprint 42")};
  PushResult result = push(plan);
  ASSERT_TRUE(result.errors.empty());
  EXPECT_EQ(github_.item_value(board_, kGhRepo, 1, "Iteration"), nullptr);
  EXPECT_EQ(github_.counters().field_sets, 0);
}

TEST_F(GitHubProjectsTest, SetStateFindsAnItemBeyondTheFirstFiveHundred) {
  // 620 board items force the adapter to page past the first five hundred to find the last one.
  std::vector<long long> numbers = github_.seed_items(board_, kGhRepo, 620);
  const long long last = numbers.back();
  Json answer = adapter()->set_state(std::to_string(last), "done", std::string("Shipped in 1.2"));
  EXPECT_EQ(answer, (Json{{"ok", true}, {"external_id", std::to_string(last)}, {"state", "done"}}));
  // The state name is matched case-insensitively to the status option and written as the option's
  // own text, and the note becomes an issue comment.
  EXPECT_EQ(github_.item_value(board_, kGhRepo, last, "Status"), "Done");
  EXPECT_EQ(github_.issue(kGhRepo, last)->comments, (std::vector<std::string>{"Shipped in 1.2"}));

  // Written again although the item already has that status; no comment without text.
  const int sets = github_.counters().field_sets;
  // An empty note posts no comment, and the status is written again even though it is unchanged.
  adapter()->set_state(std::to_string(last), "DONE", std::string());
  EXPECT_EQ(github_.counters().field_sets, sets + 1);
  EXPECT_EQ(github_.issue(kGhRepo, last)->comments.size(), 1u);
}

TEST_F(GitHubProjectsTest, SetStateRefusesWhatItCannotMatch) {
  const long long on_board = github_.seed_items(board_, kGhRepo, 1)[0];
  const long long off_board = github_.seed_issue(kGhRepo, FakeGitHubIssue{0, "", "Elsewhere"});
  struct Case {
    std::string external_id;
    std::string state;
    int status;
    std::string message;
  };
  // Cases in turn: an unknown status lists the valid options; an issue that exists but is not on
  // the board and one that does not exist both give 404; a path-like, empty or overflowing id is
  // rejected with 400.
  std::vector<Case> cases{
      {std::to_string(on_board), "doing", 400, "github-projects: status 'doing' not found (valid: Todo, In Progress, Done)"},
      {std::to_string(off_board), "todo", 404, "github-projects: issue #" + std::to_string(off_board) + " is not on the project"},
      {"999", "todo", 404, "github-projects: issue #999 is not on the project"},
      {"12/../../x", "todo", 400, "github-projects: '12/../../x' is not an issue number"},
      {"", "todo", 400, "github-projects: '' is not an issue number"},
      {"99999999999999999999999", "todo", 400, "github-projects: '99999999999999999999999' is not an issue number"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(gh_status_of([&] { adapter()->set_state(c.external_id, c.state, std::nullopt); }, &message), c.status) << c.external_id;
    EXPECT_EQ(message, c.message);
  }
  // Ids are validated before they are put into any URL, so no request ever carries a path
  // traversal.
  for (const auto& request : github_.requests()) EXPECT_THAT(request.target, Not(HasSubstr("..")));
  // After all the refusals, a valid state change on the board item still works.
  adapter()->set_state(std::to_string(on_board), "todo", std::nullopt);
  EXPECT_EQ(github_.item_value(board_, kGhRepo, on_board, "Status"), "Todo");
}

TEST_F(GitHubProjectsTest, IterationsAreStatedFromTheirDates) {
  std::string other = github_.add_board("acme", FakeGitHubOwner::Organization, 4, "Now");
  // Start dates are built relative to today, so the expected states hold whenever the test runs.
  const auto today = std::chrono::floor<std::chrono::days>(core::now());
  auto day = [&](int offset) { return core::iso_utc(today + std::chrono::days(offset)).substr(0, 10); };
  github_.add_iteration_field(other, "Iteration",
                              {{"a", "Running", day(-3), 14, false},
                               {"b", "Next", day(20), 14, false},
                               {"c", "Overdue", day(-40), 14, false},
                               {"d", "Closed", day(-60), 14, true},
                               {"e", "Undated", "soon", 14, false}});
  auto iterations = GitHubProjectsAdapter(settings("acme", 4), options_).list_iterations(std::nullopt);
  ASSERT_EQ(iterations.size(), 5u);
  std::vector<std::string> states;
  for (const auto& it : iterations) states.push_back(it.name + ":" + it.state);
  // Expected states: a start within the last 14 days is current, a later start is future, an
  // earlier end is past, an unparseable date is past, and the flagged entry is moved after the
  // others.
  EXPECT_EQ(states, (std::vector<std::string>{"Running:current", "Next:future", "Overdue:past", "Undated:past", "Closed:past"}));
  EXPECT_EQ(iterations[0].path, "Running");
  // The finish date is the start plus the duration in days, and the path equals the name.
  EXPECT_EQ(*iterations[0].finish_date - *iterations[0].start_date, std::chrono::days(14));
  EXPECT_EQ(iterations[3].start_date, std::nullopt);
}

class GitHubVelocityTest : public GitHubProjectsTest {
 protected:
  // Seeds an issue on the board, closed when a close time is given and open otherwise, and sets
  // only the fields passed as non-empty.
  long long closed(const std::string& title, const std::string& closed_at, const std::string& status, std::optional<double> points,
                   const std::string& iteration, std::vector<std::string> labels = {}) {
    FakeGitHubIssue issue{0, "", title, "", std::move(labels), closed_at.empty() ? "open" : "closed", closed_at};
    long long number = github_.seed_issue(kGhRepo, issue);
    github_.seed_item(board_, kGhRepo, number);
    if (!status.empty()) github_.set_item_value(board_, kGhRepo, number, "Status", status);
    if (points) github_.set_item_value(board_, kGhRepo, number, "Story Points", *points);
    if (!iteration.empty()) github_.set_item_value(board_, kGhRepo, number, "Iteration", iteration);
    return number;
  }
};

TEST_F(GitHubVelocityTest, SumsClosedStoryPointsPerCompletedIteration) {
  // Expected samples: it-1 gives 3, it-2 gives 5 + 2 = 7, it-3 gives 8; the mean is (3 + 7 + 8) /
  // 3 = 6.
  closed("a", "2025-03-05T10:00:00Z", "Done", 3, "it-1");
  closed("b", "2025-03-20T10:00:00Z", "Done", 5, "it-2");
  closed("c", "2025-03-21T10:00:00Z", "Done", 2, "it-2");
  closed("d", "2025-04-02T10:00:00Z", "Done", 8, "it-3");
  closed("in review", "2025-04-02T10:00:00Z", "In Progress", 13, "it-3");  // status outside the closed values
  closed("open but done", "", "Done", 21, "it-3");                          // no closedAt
  closed("no points", "2025-04-02T10:00:00Z", "Done", std::nullopt, "it-3");
  // Left out of it-2 because it closed before the first iteration in the window started, although
  // it belongs to a counted iteration.
  closed("before window", "2025-03-01T10:00:00Z", "Done", 34, "it-2");      // closed before the window starts

  VelocitySummary all = adapter()->compute_velocity(std::string("team"), 6);
  ASSERT_TRUE(all.available) << all.reason.value_or("");
  EXPECT_EQ(all.team, "team");
  EXPECT_EQ(all.samples, (std::vector<double>{3, 7, 8}));
  EXPECT_DOUBLE_EQ(all.mean_per_sprint, 6.0);

  VelocitySummary two = adapter()->compute_velocity(std::nullopt, 2);
  // A window of 2 keeps the last two completed iterations, while a window of 0 or below means no
  // limit.
  EXPECT_EQ(two.samples, (std::vector<double>{7, 8}));  // the window starts with Sprint 2
  EXPECT_EQ(two.window_sprints, 2);
  for (int window : {0, -1}) EXPECT_EQ(adapter()->compute_velocity(std::nullopt, window).samples, all.samples) << window;

  // No item carries an epic label, so the epic list is empty; unlabelled items count as stories.
  auto epics = adapter()->list_closed_work_items(core::SystemTime{}, WorkItemKind::Epic, 200);
  EXPECT_TRUE(epics.empty());
  auto stories = adapter()->list_closed_work_items(core::SystemTime{}, WorkItemKind::Story, 2);
  ASSERT_EQ(stories.size(), 2u);
  // Stories come earliest closed first, capped by the limit, and carry the iteration's title
  // rather than its id.
  EXPECT_EQ(stories[0].title, "a");
  EXPECT_EQ(stories[0].state, "Done");
  EXPECT_EQ(stories[0].iteration_path, "Sprint 1");
  EXPECT_EQ(stories[0].closed_at, parse_datetime("2025-03-05T10:00:00"));
}

TEST_F(GitHubVelocityTest, SaysWhyThereIsNoSignal) {
  // Each step below adds only what the previous reason asked for, which shows the order the
  // reasons are checked in.
  EXPECT_EQ(adapter()->compute_velocity(std::nullopt, 6).reason, "no closed work items in the requested window");
  closed("a", "2025-03-05T10:00:00Z", "Done", std::nullopt, "it-1");
  EXPECT_EQ(adapter()->compute_velocity(std::nullopt, 6).reason, "no closed items carried a number value on the 'Story Points' field");
  // The kind label is matched case-insensitively, so this item lists as an epic.
  closed("epic", "2025-03-05T10:00:00Z", "Done", 3, "it-1", {"CV:Epic"});
  EXPECT_EQ(adapter()->list_closed_work_items(core::SystemTime{}, WorkItemKind::Epic, 10).size(), 1u);

  // A board with no iteration field has no completed iterations to sum over.
  github_.add_board("acme", FakeGitHubOwner::Organization, 5, "Bare");
  EXPECT_EQ(GitHubProjectsAdapter(settings("acme", 5), options_).compute_velocity(std::nullopt, 6).reason,
            "no completed iterations on the configured iteration field");
  // A transport failure is returned as an unavailable summary carrying the 502, not thrown.
  github_.force(FakeGitHubFault::ServerError, 1);
  VelocitySummary failed = adapter()->compute_velocity(std::nullopt, 6);
  EXPECT_FALSE(failed.available);
  EXPECT_THAT(failed.reason.value_or(""), HasSubstr("-> 502"));
}

TEST_F(GitHubProjectsTest, TokenNeverAppearsInErrors) {
  GitHubProjectsSettings wrong = settings();
  wrong.token = "ghp_WrongRecognisable777";
  env_.set("GITHUB_TOKEN", wrong.token);
  GitHubProjectsAdapter refused(wrong, options_);
  std::string message;
  // The fake answers a wrong token with 401 and its service message, and neither the push error
  // nor the health reason may contain the token.
  EXPECT_EQ(gh_status_of([&] { refused.push_plan(sample_plan(), false); }, &message), 401);
  EXPECT_THAT(message, HasSubstr("Bad credentials"));
  EXPECT_THAT(message, Not(HasSubstr(wrong.token)));
  EXPECT_THAT(refused.health()["reason"].get<std::string>(), Not(HasSubstr(wrong.token)));

  // A service that echoes the token back into an answer the adapter reports.
  GitHubProjectsSettings echo = settings();
  // The repo name is put into request paths, so any answer quoting the path carries the token; the
  // reported row error must show it masked with asterisks instead.
  echo.repo = "acme/" + std::string(kGhToken);
  PushPlan plan;
  plan.items = {gh_item("s1", WorkItemKind::Story, "Login page")};
  env_.set("GITHUB_TOKEN", kGhToken);
  PushResult result = GitHubProjectsAdapter(echo, options_).push_plan(plan, false);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_THAT(*result.errors[0].error, Not(HasSubstr(kGhToken)));
  EXPECT_THAT(*result.errors[0].error, HasSubstr("***"));
}

}  // namespace
}  // namespace corvantis::trackers
