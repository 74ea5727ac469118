// The Azure Repos adapter against the stateful Azure DevOps fake on loopback: what it creates stays
// created, so a second call really finds the first one's branch or pull request, and the fake's ref
// filter matches by prefix as the service's does.
#include "corvantis/vcs/azure_repos_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/scoped_env.h"
#include "fakes/fake_azure_boards.h"

namespace corvantis::vcs {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeAzureBoards;
using testing::FakeAzurePull;
using testing::FakeAzureReviewer;
using testing::FakeTrackerReply;

constexpr const char* kAzrPat = "azure-pat-secret";
constexpr const char* kAzrProject = "Web Shop";
constexpr const char* kAzrRepo = "app";

class AzureReposAdapterTest : public ::testing::Test {
 protected:
  AzureReposAdapterTest() {
    env_.set("AZURE_DEVOPS_ORG", "acme");
    env_.set("AZURE_DEVOPS_PROJECT", kAzrProject);
    env_.set("AZURE_DEVOPS_PAT", kAzrPat);
    env_.set("CORVANTIS_AZURE_DEVOPS_BASE_URL", fake_.base_url());
    fake_.add_project(kAzrProject);
    fake_.add_repository(kAzrProject, kAzrRepo);
    fake_.set_ref(kAzrProject, kAzrRepo, "heads/main", "sha-main");
    fake_.set_ref(kAzrProject, kAzrRepo, "heads/develop", "sha-develop");
    fake_.set_ref(kAzrProject, kAzrRepo, "tags/release", "sha-release");
    fake_.add_identity("id-alice", "alice@example.com", "Alice");
    fake_.add_identity("id-bob", "bob@example.com", "Bob");
    story_ = fake_.add_work_item(kAzrProject, "User Story", Json{{"System.Title", "Story"}});
    other_story_ = fake_.add_work_item(kAzrProject, "User Story", Json{{"System.Title", "Other story"}});
  }

  AzureReposAdapter adapter(Json extra = Json::object()) {
    Json config{{"repo", kAzrRepo}};
    config.update(extra);
    return AzureReposAdapter(config);
  }

  FakeAzurePull pull(const std::string& source, const std::string& title = "Seeded") {
    FakeAzurePull out;
    out.title = title;
    out.source_ref = "refs/heads/" + source;
    out.target_ref = "refs/heads/main";
    return out;
  }

  std::vector<FakeAzurePull> pulls() const { return fake_.pulls(kAzrProject, kAzrRepo); }
  std::size_t request_count() const { return fake_.requests().size(); }

  static int status_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const VcsError& e) {
      return e.status_code();
    }
    return 0;
  }

  static std::string logged(const std::function<void()>& call) {
    ::testing::internal::CaptureStdout();
    try {
      call();
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  testing::ScopedEnv env_;
  FakeAzureBoards fake_{"acme", kAzrPat};
  long long story_ = 0;
  long long other_story_ = 0;
};

TEST_F(AzureReposAdapterTest, ABranchCreatedTwiceIsCreatedOnceAndNeverMoved) {
  auto repos = adapter();
  const BranchRef first = repos.create_branch("feature/x", "develop");
  EXPECT_EQ(first.name, "feature/x");
  EXPECT_EQ(first.sha, "sha-develop");
  const BranchRef again = repos.create_branch("refs/heads/feature/x", "tags/release");
  EXPECT_EQ(again.name, "feature/x");
  EXPECT_EQ(again.sha, "sha-develop");
  EXPECT_EQ(fake_.counters().refs_created, 1);
  EXPECT_EQ(fake_.ref_sha(kAzrProject, kAzrRepo, "heads/feature/x"), "sha-develop");
}

TEST_F(AzureReposAdapterTest, TheStartingPointIsReadAsTheRefItNames) {
  fake_.set_ref(kAzrProject, kAzrRepo, "heads/feature/base", "sha-base");
  struct Case {
    const char* from;
    const char* sha;
    const char* filter;  // as sent, encoded
  };
  const Case cases[] = {
      {"develop", "sha-develop", "filter=heads%2Fdevelop"},
      {"tags/release", "sha-release", "filter=tags%2Frelease"},
      {"refs/tags/release", "sha-release", "filter=tags%2Frelease"},
      {"refs/heads/main", "sha-main", "filter=heads%2Fmain"},
      {"feature/base", "sha-base", "filter=heads%2Ffeature%2Fbase"},  // a branch, not a ref path
  };
  auto repos = adapter();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::size_t before = request_count();
    EXPECT_EQ(repos.create_branch("b" + std::to_string(++n), c.from).sha, c.sha);
    EXPECT_THAT(fake_.requests()[before].target, HasSubstr(c.filter));
  }
  try {
    repos.create_branch("b-missing", "nowhere");
    FAIL() << "created from an unknown ref";
  } catch (const VcsError& e) {
    EXPECT_EQ(e.status_code(), 404);
    EXPECT_STREQ(e.what(), "azure-repos: cannot resolve 'nowhere'");
  }
}

TEST_F(AzureReposAdapterTest, ThePrefixFilterNeverAnswersForAnotherRef) {
  fake_.set_ref(kAzrProject, kAzrRepo, "heads/feature-2", "sha-f2");
  fake_.set_ref(kAzrProject, kAzrRepo, "heads/hotfix-2", "sha-h2");
  auto repos = adapter();
  // The lookup of heads/feature lists feature-2: that is not the branch asked for.
  const BranchRef created = repos.create_branch("feature", "main");
  EXPECT_EQ(created.sha, "sha-main");
  EXPECT_EQ(fake_.ref_sha(kAzrProject, kAzrRepo, "heads/feature"), "sha-main");
  EXPECT_EQ(fake_.ref_sha(kAzrProject, kAzrRepo, "heads/feature-2"), "sha-f2");
  EXPECT_EQ(fake_.counters().refs_created, 1);
  // Nor is hotfix-2 the starting point hotfix.
  EXPECT_EQ(status_of([&] { repos.create_branch("from-hotfix", "hotfix"); }), 404);
  EXPECT_FALSE(fake_.ref_sha(kAzrProject, kAzrRepo, "heads/from-hotfix"));
}

TEST_F(AzureReposAdapterTest, ARefUpdateTheServiceRefusesIsAnErrorNamingItsStatus) {
  fake_.set_ref(kAzrProject, kAzrRepo, "heads/team", "sha-team");
  auto repos = adapter();
  try {
    repos.create_branch("team/x", "main");  // "team" is a branch: "team/x" cannot be one too
    FAIL() << "reported as created";
  } catch (const VcsError& e) {
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_THAT(e.what(), HasSubstr("updateStatus refNameConflict"));
  }
  EXPECT_EQ(fake_.counters().ref_updates_refused, 1);
  EXPECT_EQ(fake_.counters().refs_created, 0);
  EXPECT_FALSE(fake_.ref_sha(kAzrProject, kAzrRepo, "heads/team/x"));
}

TEST_F(AzureReposAdapterTest, ABranchCreatedByAnotherClientMeanwhileIsReReadAndReturned) {
  auto repos = adapter();
  fake_.race_next_ref_lookup(kAzrProject, kAzrRepo, "heads/feature/race", "sha-theirs");
  const BranchRef branch = repos.create_branch("feature/race", "main");
  EXPECT_EQ(branch.sha, "sha-theirs");
  EXPECT_EQ(fake_.counters().refs_created, 0);
  EXPECT_EQ(fake_.counters().ref_updates_refused, 1);  // our create really was sent, and refused
  EXPECT_EQ(fake_.ref_sha(kAzrProject, kAzrRepo, "heads/feature/race"), "sha-theirs");
}

TEST_F(AzureReposAdapterTest, APullRequestOpenedTwiceIsOpenedOnceWithEveryLinkAndReviewer) {
  fake_.set_ref(kAzrProject, kAzrRepo, "heads/feature/x", "sha-x");
  auto repos = adapter();
  const PullRequest pr =
      repos.open_pr("Story 1", "Implements the story", "feature/x", "", std::to_string(story_), {"alice@example.com"});
  EXPECT_EQ(pr.state, PRState::Open);
  EXPECT_EQ(pr.source_branch, "feature/x");
  EXPECT_EQ(pr.target_branch, "main");  // the default base
  EXPECT_EQ(pr.url, fake_.base_url() + "/acme/Web%20Shop/_git/app/pullrequest/" + pr.external_id);
  EXPECT_EQ(pr.author, "Fake Author");
  EXPECT_THAT(pr.linked_work_item_ids, ElementsAre(std::to_string(story_)));  // sent in the creation body
  EXPECT_EQ(fake_.counters().pull_updates, 0);

  const PullRequest again =
      repos.open_pr("Story 1 again", "", "feature/x", "main", std::to_string(other_story_), {"bob@example.com", "alice@example.com"});
  EXPECT_EQ(again.external_id, pr.external_id);
  EXPECT_EQ(again.title, "Story 1");
  EXPECT_EQ(fake_.counters().pulls_created, 1);
  ASSERT_EQ(pulls().size(), 1u);
  const FakeAzurePull stored = pulls()[0];
  EXPECT_EQ(stored.description, "Implements the story");
  EXPECT_THAT(stored.work_items, ElementsAre(story_, other_story_));  // the existing one linked from the work item
  ASSERT_EQ(stored.reviewers.size(), 2u);
  EXPECT_EQ(stored.reviewers[0].id, "id-alice");
  EXPECT_EQ(stored.reviewers[1].id, "id-bob");
  EXPECT_THAT(repos.get_pr(pr.external_id).linked_work_item_ids,
              ElementsAre(std::to_string(story_), std::to_string(other_story_)));

  // The same call once more changes nothing and fails on nothing.
  const int updates = fake_.counters().updates;
  const std::string log =
      logged([&] { repos.open_pr("Story 1", "", "feature/x", "main", std::to_string(other_story_), {"bob@example.com"}); });
  EXPECT_EQ(fake_.counters().pulls_created, 1);
  EXPECT_EQ(fake_.counters().updates, updates);
  EXPECT_EQ(pulls()[0].work_items.size(), 2u);
  EXPECT_EQ(log, "");
}

TEST_F(AzureReposAdapterTest, AnEmptyTargetIsTheConfiguredDefaultBase) {
  fake_.set_ref(kAzrProject, kAzrRepo, "heads/feature/y", "sha-y");
  const PullRequest pr = adapter(Json{{"default_base", "develop"}}).open_pr("T", "", "feature/y", "", std::nullopt, {});
  EXPECT_EQ(pr.target_branch, "develop");
  EXPECT_EQ(pulls().at(0).target_ref, "refs/heads/develop");
}

TEST_F(AzureReposAdapterTest, AWorkItemTheServiceWillNotLinkDoesNotKeepThePullRequestFromOpening) {
  fake_.set_ref(kAzrProject, kAzrRepo, "heads/feature/z", "sha-z");
  auto repos = adapter();
  PullRequest pr;
  const std::string log = logged([&] { pr = repos.open_pr("T", "", "feature/z", "main", "99999", {}); });
  EXPECT_EQ(fake_.counters().pulls_created, 1);
  EXPECT_TRUE(pr.linked_work_item_ids.empty());
  EXPECT_THAT(log, HasSubstr("[vcs] azure-repos: work item 99999 not linked to pull request " + pr.external_id + " (404)"));
  EXPECT_THAT(log, Not(HasSubstr(kAzrPat)));
}

TEST_F(AzureReposAdapterTest, APullRequestOpenedByAnotherClientMeanwhileIsReReadLinkedAndReviewed) {
  fake_.set_ref(kAzrProject, kAzrRepo, "heads/feature/race", "sha-race");
  fake_.race_next_pull_lookup(kAzrProject, kAzrRepo, pull("feature/race", "Theirs"));
  auto repos = adapter();
  const PullRequest pr = repos.open_pr("Mine", "", "feature/race", "main", std::to_string(story_), {"alice@example.com"});
  EXPECT_EQ(pr.title, "Theirs");
  EXPECT_EQ(fake_.counters().pulls_created, 0);
  ASSERT_EQ(pulls().size(), 1u);
  EXPECT_THAT(pulls()[0].work_items, ElementsAre(story_));
  ASSERT_EQ(pulls()[0].reviewers.size(), 1u);
  EXPECT_EQ(pulls()[0].reviewers[0].id, "id-alice");
}

TEST_F(AzureReposAdapterTest, ReviewersTheServiceRefusesAreLoggedAndVotesAreKept) {
  FakeAzurePull seeded = pull("feature/r");
  seeded.reviewers.push_back(FakeAzureReviewer{"id-alice", "Alice", 10});
  const std::string id = std::to_string(fake_.seed_pull(kAzrProject, kAzrRepo, seeded));
  auto repos = adapter();
  fake_.add_identity("id-ops", "ops/release#1&co@example.com", "Ops");
  const std::string log = logged([&] {
    repos.request_review(id, {"mallory", "a/b&c?d", "alice@example.com", "id-bob", "ops/release#1&co@example.com"});
  });
  EXPECT_THAT(log, HasSubstr("[vcs] azure-repos: reviewer 'mallory' not added to pull request " + id + " (400)"));
  EXPECT_THAT(log, HasSubstr("reviewer 'a/b&c?d' not added"));  // one path segment, encoded
  EXPECT_THAT(log, Not(HasSubstr(kAzrPat)));
  const auto reviewers = pulls().at(0).reviewers;
  ASSERT_EQ(reviewers.size(), 3u);
  EXPECT_EQ(reviewers[0].vote, 10);  // an approval is not reset by asking again
  EXPECT_EQ(reviewers[1].id, "id-bob");
  EXPECT_EQ(reviewers[2].id, "id-ops");  // the name reached the service whole
  EXPECT_EQ(fake_.counters().reviewers_added, 2);
  // Anything but a refusal of the reviewer stops the call.
  EXPECT_EQ(status_of([&] { repos.request_review("999", {"id-bob"}); }), 404);
}

TEST_F(AzureReposAdapterTest, ReadsMapStatesAndCommentsOfAllThreadsComeFlat) {
  const std::pair<const char*, PRState> states[] = {
      {"active", PRState::Open}, {"completed", PRState::Merged}, {"abandoned", PRState::Closed}};
  auto repos = adapter();
  for (const auto& [status, state] : states) {
    SCOPED_TRACE(status);
    FakeAzurePull seeded = pull(std::string("feature/") + status, status);
    seeded.status = status;
    seeded.created_by = "Carol";
    seeded.creation_date = "2026-01-05T10:00:00Z";
    seeded.work_items = {story_};
    const PullRequest pr = repos.get_pr(std::to_string(fake_.seed_pull(kAzrProject, kAzrRepo, seeded)));
    EXPECT_EQ(pr.state, state);
    EXPECT_EQ(pr.title, status);
    EXPECT_EQ(pr.author, "Carol");
    EXPECT_EQ(pr.source_branch, std::string("feature/") + status);
    EXPECT_EQ(pr.target_branch, "main");
    EXPECT_THAT(pr.linked_work_item_ids, ElementsAre(std::to_string(story_)));
    ASSERT_TRUE(pr.created_at.has_value());
    EXPECT_EQ(core::iso_utc_millis_z(*pr.created_at), "2026-01-05T10:00:00.000Z");
  }

  const long long id = fake_.seed_pull(kAzrProject, kAzrRepo, pull("feature/talk"));
  fake_.add_thread(kAzrProject, kAzrRepo, id, {{"Dave", "first"}, {"Erin", "second"}});
  fake_.add_thread(kAzrProject, kAzrRepo, id, {{"Frank", "third"}});
  const auto comments = repos.list_pr_comments(std::to_string(id));
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_EQ(comments[0].author, "Dave");
  EXPECT_EQ(comments[0].body, "first");
  EXPECT_EQ(comments[1].body, "second");
  EXPECT_EQ(comments[2].author, "Frank");
  EXPECT_EQ(comments[2].id, "1");
  EXPECT_TRUE(comments[2].created_at.has_value());
  EXPECT_TRUE(repos.list_pr_comments(std::to_string(fake_.seed_pull(kAzrProject, kAzrRepo, pull("feature/quiet")))).empty());
}

TEST_F(AzureReposAdapterTest, NamesWithQueryCharactersTravelEncodedAndNamesGitRefusesAreNeverSent) {
  auto repos = adapter();
  EXPECT_EQ(repos.create_branch("fix&b#c", "main").sha, "sha-main");
  EXPECT_EQ(fake_.ref_sha(kAzrProject, kAzrRepo, "heads/fix&b#c"), "sha-main");
  const PullRequest first = repos.open_pr("T", "B", "fix&b#c", "main", std::nullopt, {});
  const PullRequest second = repos.open_pr("T", "B", "fix&b#c", "main", std::nullopt, {});
  EXPECT_EQ(first.external_id, second.external_id);
  EXPECT_EQ(first.source_branch, "fix&b#c");
  EXPECT_EQ(fake_.counters().pulls_created, 1);

  const std::size_t before = request_count();
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"?", [&] { repos.create_branch("what?", "main"); }},
      {"..", [&] { repos.create_branch("a..b", "main"); }},
      {"from ..", [&] { repos.create_branch("ok", "heads/../x"); }},
      {"source ?", [&] { repos.open_pr("T", "B", "x?searchCriteria.status=all", "main", std::nullopt, {}); }},
      {"target ..", [&] { repos.open_pr("T", "B", "ok", "../main", std::nullopt, {}); }},
      {"work item", [&] { repos.open_pr("T", "B", "ok", "main", "12&x=1", {}); }},
      {"id", [&] { repos.get_pr("1/../../x"); }},
      {"id with query", [&] { repos.list_pr_comments("1?$top=1"); }},
      {"review id", [&] { repos.request_review("abc", {"id-bob"}); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(status_of(call), 400);
  }
  EXPECT_EQ(request_count(), before);
}

TEST_F(AzureReposAdapterTest, RedirectsSignInPagesAndOtherNonJsonAnswersAreNeverASuccess) {
  fake_.set_ref(kAzrProject, kAzrRepo, "heads/feature/y", "sha-y");
  struct Case {
    const char* name;
    FakeTrackerReply reply;
    int status;
  };
  const Case cases[] = {
      {"redirect to sign-in", FakeAzureBoards::redirect_to_sign_in(), 401},
      {"sign-in page", FakeAzureBoards::sign_in_page(), 401},
      {"html with 200", FakeTrackerReply::text(200, "<html>maintenance</html>", {{"Content-Type", "text/html"}}), 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.force_next(1, c.reply);
    const Json health = adapter().health();
    EXPECT_EQ(health["available"], false);
    EXPECT_EQ(health["status_code"], c.status);
    // On the create itself, after lookups that were answered.
    fake_.force_next(1, c.reply, "POST");
    EXPECT_EQ(status_of([&] { adapter().open_pr("T", "", "feature/y", "main", std::nullopt, {}); }), c.status);
    fake_.force_next(1, c.reply, "POST");
    EXPECT_EQ(status_of([&] { adapter().create_branch("feature/new", "main"); }), c.status);
  }
  EXPECT_TRUE(pulls().empty());
  EXPECT_FALSE(fake_.ref_sha(kAzrProject, kAzrRepo, "heads/feature/new"));

  env_.set("AZURE_DEVOPS_PAT", "wrong-pat");
  EXPECT_EQ(status_of([&] { adapter().get_pr("101"); }), 401);  // the fake's own sign-in page
  env_.set("AZURE_DEVOPS_PAT", kAzrPat);
  try {
    adapter().get_pr("999");
    FAIL() << "found";
  } catch (const VcsError& e) {
    EXPECT_EQ(e.status_code(), 404);
    EXPECT_THAT(e.what(), HasSubstr("azure-repos GET _apis/git/repositories/app/pullrequests/999 -> 404: "));
    EXPECT_THAT(e.what(), HasSubstr("TF401180"));
  }
}

TEST_F(AzureReposAdapterTest, WithoutConfigurationNothingIsSentAndTheReasonComesInOrder) {
  struct Case {
    const char* unset;
    Json config;
    const char* reason;
  };
  const Case cases[] = {
      {"AZURE_DEVOPS_ORG", Json::object(), "missing AZURE_DEVOPS_ORG / config.org"},
      {"AZURE_DEVOPS_PROJECT", Json::object(), "missing AZURE_DEVOPS_PROJECT / config.project"},
      {"AZURE_DEVOPS_PAT", Json{{"org", "acme"}, {"project", kAzrProject}, {"pat", kAzrPat}}, "missing AZURE_DEVOPS_PAT (stored secret)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    testing::ScopedEnv scoped;
    scoped.unset(c.unset);
    AzureReposAdapter repos(c.config);
    const std::size_t before = request_count();
    const Json health = repos.health();
    EXPECT_EQ(health["available"], false);
    EXPECT_EQ(health["reason"], c.reason);
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"create_branch", [&] { repos.create_branch("feature/x", "main"); }},
        {"open_pr", [&] { repos.open_pr("T", "", "feature/x", "main", std::nullopt, {}); }},
        {"get_pr", [&] { repos.get_pr("1"); }},
        {"list_pr_comments", [&] { repos.list_pr_comments("1"); }},
        {"request_review", [&] { repos.request_review("1", {"id-bob"}); }},
    };
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      try {
        call();
        ADD_FAILURE() << "sent";
      } catch (const VcsError& e) {
        EXPECT_EQ(e.status_code(), 412);
        EXPECT_EQ(std::string(e.what()), std::string("azure-repos: ") + c.reason);
      }
    }
    EXPECT_EQ(request_count(), before);
  }
  // The map supplies org and project when the environment does not; the environment wins otherwise.
  env_.unset("AZURE_DEVOPS_ORG");
  env_.set("AZURE_DEVOPS_PROJECT", kAzrProject);
  EXPECT_EQ(adapter(Json{{"org", "acme"}, {"project", "Elsewhere"}}).health()["available"], true);
}

TEST_F(AzureReposAdapterTest, HealthNamesTheRepositoryWhichDefaultsToTheProjectAndLinksAreEncoded) {
  const std::string id = fake_.add_repository(kAzrProject, kAzrProject);
  const Json health = AzureReposAdapter(std::nullopt).health();
  EXPECT_EQ(health, (Json{{"available", true}, {"provider", "azure-repos"}, {"org", "acme"}, {"project", kAzrProject},
                          {"repo", kAzrProject}}));
  EXPECT_EQ(adapter(Json{{"repo", id}}).health()["available"], true);  // by id
  const Json missing = adapter(Json{{"repo", "nope"}}).health();
  EXPECT_EQ(missing["available"], false);
  EXPECT_EQ(missing["status_code"], 404);
  EXPECT_THAT(missing["reason"].get<std::string>(), HasSubstr("TF401019"));

  EXPECT_EQ(AzureReposAdapter(std::nullopt).link_to_pr("7"), fake_.base_url() + "/acme/Web%20Shop/_git/Web%20Shop/pullrequest/7");
  EXPECT_EQ(adapter().link_to_pr("7/../x"), std::nullopt);
  env_.unset("AZURE_DEVOPS_ORG");
  EXPECT_EQ(adapter().link_to_pr("7"), std::nullopt);
}

}  // namespace
}  // namespace corvantis::vcs
