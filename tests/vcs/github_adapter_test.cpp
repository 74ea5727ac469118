// The GitHub adapter against the stateful GitHub fake on loopback: what it creates stays created, so a
// second call really finds the first one's branch or pull request.
#include "corvantis/vcs/github_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/core/trusted_hosts.h"
#include "fakes/fake_github.h"
#include "fakes/test_support.h"

namespace corvantis::vcs {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeGitHub;
using testing::FakeGitHubFault;
using testing::FakeGitHubPull;

// The repository every test seeds in the fake; adapter() addresses the same owner and repo, so
// requests land on it.
constexpr const char* kRepo = "acme/app";

// Each test gets a fresh temporary HOME, a scoped environment and its own fake service, whose
// branches, pulls and counters persist only for that test.
class GitHubAdapterTest : public ::testing::Test {
 protected:
  // Points the adapter at the fake through CORVANTIS_GITHUB_API_URL and clears GITHUB_OWNER and
  // GITHUB_REPO so only the configuration names the repository. main and the release tag get
  // distinct shas so a test can tell which ref a branch started from; the two collaborators are
  // the reviewers the fake accepts.
  GitHubAdapterTest() {
    env_.set("HOME", home_.path().string());
    env_.set("GITHUB_TOKEN", "ghp_fake_token");
    env_.unset("GITHUB_OWNER");
    env_.unset("GITHUB_REPO");
    env_.set("CORVANTIS_GITHUB_API_URL", fake_.base_url());
    fake_.add_repository(kRepo);
    fake_.set_ref(kRepo, "heads/main", "sha-main");
    fake_.set_ref(kRepo, "tags/release", "sha-release");
    fake_.add_collaborator(kRepo, "alice");
    fake_.add_collaborator(kRepo, "bob");
  }

  // Keys in extra are merged with update, so they add to or replace owner and repo, as the
  // api_base_url tests do.
  GitHubAdapter adapter(Json extra = Json::object()) {
    Json config{{"owner", "acme"}, {"repo", "app"}};
    config.update(extra);
    return GitHubAdapter(config);
  }

  // Turns the outcome of call into a number: the VcsError status if it throws one, 0 if it
  // returns; any other exception propagates and fails the test.
  static int status_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const VcsError& e) {
      return e.status_code();
    }
    return 0;
  }

  // Declared before env_ so the directory exists when the constructor points HOME at it; members
  // are destroyed in reverse order, so the fake goes before the environment is restored.
  testing::TempDir home_;
  testing::ScopedEnv env_;
  FakeGitHub fake_;
};

// The second call names a different starting point, yet the existing branch comes back at its
// original sha instead of being moved, and the fake counts one creation.
TEST_F(GitHubAdapterTest, ABranchCreatedTwiceIsCreatedOnceAndNeverMoved) {
  auto github = adapter();
  const BranchRef first = github.create_branch("feature/x", "main");
  EXPECT_EQ(first.name, "feature/x");
  EXPECT_EQ(first.sha, "sha-main");
  const BranchRef again = github.create_branch("feature/x", "tags/release");
  EXPECT_EQ(again.sha, "sha-main");
  EXPECT_EQ(fake_.counters().branches_created, 1);
  EXPECT_EQ(fake_.ref_sha(kRepo, "heads/feature/x"), "sha-main");
}

// A bare name or heads/ path is a branch, refs/ is stripped, tags/ stays a tag, and feature/base
// is read as heads/feature/base rather than as a ref path. The names b1 to b5 make each create a
// fresh branch.
TEST_F(GitHubAdapterTest, TheStartingPointIsReadAsTheRefItNames) {
  fake_.set_ref(kRepo, "heads/feature/base", "sha-base");
  const std::pair<const char*, const char*> cases[] = {
      {"main", "sha-main"},
      {"heads/main", "sha-main"},
      {"refs/heads/main", "sha-main"},
      {"tags/release", "sha-release"},
      {"feature/base", "sha-base"},  // a branch, not a ref path
  };
  auto github = adapter();
  int n = 0;
  for (const auto& [from, sha] : cases) {
    SCOPED_TRACE(from);
    EXPECT_EQ(github.create_branch("b" + std::to_string(++n), from).sha, sha);
  }
  // An unknown starting point is looked up as a branch, and the fake's 404 surfaces with the
  // request line in the message.
  try {
    github.create_branch("b-missing", "nowhere");
    FAIL() << "created from an unknown ref";
  } catch (const VcsError& e) {
    EXPECT_EQ(e.status_code(), 404);
    EXPECT_THAT(e.what(), HasSubstr("github GET repos/acme/app/git/ref/heads/nowhere -> 404"));
  }
}

// Characters with meaning in a URL query are legal in git names and must arrive intact, so the
// fake stores the ref under the literal name; the second open_pr finds the first by that head and
// creates nothing.
TEST_F(GitHubAdapterTest, NamesWithQueryCharactersTravelEncodedAndNamesGitRefusesAreNeverSent) {
  auto github = adapter();
  EXPECT_EQ(github.create_branch("fix&b#c", "main").sha, "sha-main");
  EXPECT_EQ(fake_.ref_sha(kRepo, "heads/fix&b#c"), "sha-main");
  const PullRequest first = github.open_pr("T", "B", "fix&b#c", "main", std::nullopt, {});
  const PullRequest second = github.open_pr("T", "B", "fix&b#c", "main", std::nullopt, {});
  EXPECT_EQ(first.external_id, second.external_id);
  EXPECT_EQ(first.source_branch, "fix&b#c");
  EXPECT_EQ(fake_.counters().pulls_created, 1);

  // Each input below must be refused locally with 400 before any request, which the final
  // comparison with this count checks.
  const int before = fake_.counters().requests;
  // Covers '?' and '..' in a branch name, a traversal in the starting ref, a query in the source
  // branch, pull request ids carrying a path or query, and a non-numeric id given to
  // request_review.
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"?", [&] { github.create_branch("what?", "main"); }},
      {"..", [&] { github.create_branch("a..b", "main"); }},
      {"from ..", [&] { github.create_branch("ok", "heads/../x"); }},
      {"source ?", [&] { github.open_pr("T", "B", "x?state=closed", "main", std::nullopt, {}); }},
      {"id", [&] { github.get_pr("1/../../x"); }},
      {"id with query", [&] { github.list_pr_comments("1?per_page=1"); }},
      {"review id", [&] { github.request_review("abc", {"alice"}); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(status_of(call), 400);
  }
  EXPECT_EQ(fake_.counters().requests, before);
}

// The second open_pr differs in title, body, base and work item, yet returns the first pull
// request unchanged; only reviewers accumulate, so alice and bob are both requested.
TEST_F(GitHubAdapterTest, APullRequestOpenedTwiceIsOpenedOnceAndGetsEveryReviewer) {
  fake_.set_ref(kRepo, "heads/feature/x", "sha-x");
  auto github = adapter();
  // An empty target falls back to main, as the expectations below show.
  const PullRequest pr = github.open_pr("Story 1", "Fixes #1", "feature/x", "", std::nullopt, {"alice"});
  EXPECT_EQ(pr.state, PRState::Open);
  EXPECT_EQ(pr.target_branch, "main");  // the default base
  EXPECT_EQ(pr.url, "https://github.com/acme/app/pull/" + pr.external_id);
  // "42" is passed as a linked work item, but the returned record's linked ids stay empty.
  const PullRequest again = github.open_pr("Story 1 again", "", "feature/x", "main", "42", {"bob"});
  EXPECT_EQ(again.external_id, pr.external_id);
  EXPECT_EQ(again.title, "Story 1");
  ASSERT_EQ(fake_.pulls(kRepo).size(), 1u);
  EXPECT_EQ(fake_.counters().pulls_created, 1);
  EXPECT_THAT(fake_.pulls(kRepo)[0].requested_reviewers, ElementsAre("alice", "bob"));
  EXPECT_TRUE(again.linked_work_item_ids.empty());
}

// race_next_branch_lookup lets the branch appear between the adapter's lookup and its create; the
// adapter must re-read and return the other writer's sha rather than fail or overwrite, so no
// creation is counted.
TEST_F(GitHubAdapterTest, WhatAppearsBetweenTheLookupAndTheCreateIsReReadAndReturned) {
  auto github = adapter();
  fake_.race_next_branch_lookup(kRepo, "feature/race", "sha-theirs");
  const BranchRef branch = github.create_branch("feature/race", "main");
  EXPECT_EQ(branch.sha, "sha-theirs");
  EXPECT_EQ(fake_.counters().branches_created, 0);
  EXPECT_EQ(fake_.ref_sha(kRepo, "heads/feature/race"), "sha-theirs");

  // The same race for pull requests: one for the same head and base appears after the lookup, so
  // the adapter returns it with its title and still adds its own reviewer to it.
  FakeGitHubPull theirs;
  theirs.title = "Theirs";
  theirs.head = "feature/race";
  theirs.base = "main";
  fake_.race_next_pull_lookup(kRepo, theirs);
  const PullRequest pr = github.open_pr("Mine", "", "feature/race", "main", std::nullopt, {"alice"});
  EXPECT_EQ(pr.title, "Theirs");
  EXPECT_EQ(fake_.counters().pulls_created, 0);
  ASSERT_EQ(fake_.pulls(kRepo).size(), 1u);
  EXPECT_THAT(fake_.pulls(kRepo)[0].requested_reviewers, ElementsAre("alice"));
}

// mallory is not a collaborator, so the fake refuses her; the call still completes, the names are
// logged to stdout without the token, and an empty list sends nothing, so no review request is
// counted.
TEST_F(GitHubAdapterTest, AReviewerTheServiceRefusesIsLoggedAndTheCallCompletes) {
  const long long number = fake_.seed_pull(kRepo, FakeGitHubPull{0, "T", "", "feature/x", "main"});
  auto github = adapter();
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(github.request_review(std::to_string(number), {"mallory"}));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("reviewers not requested on pull request " + std::to_string(number) + " (mallory)"));
  EXPECT_THAT(log, Not(HasSubstr("ghp_fake_token")));
  EXPECT_NO_THROW(github.request_review(std::to_string(number), {}));
  EXPECT_EQ(fake_.counters().review_requests, 0);
}

// Merged and closed both carry state "closed"; the merged flag tells them apart. Comments come
// back in the order they were added, each with a non-empty id.
TEST_F(GitHubAdapterTest, ReadsMapStateAuthorsAndCommentsInTheServicesOrder) {
  FakeGitHubPull merged{0, "Done", "", "feature/done", "main", "closed", true, "carol"};
  FakeGitHubPull closed{0, "Dropped", "", "feature/drop", "main", "closed", false};
  const std::string merged_id = std::to_string(fake_.seed_pull(kRepo, merged));
  const std::string closed_id = std::to_string(fake_.seed_pull(kRepo, closed));
  fake_.add_pull_comment(kRepo, std::stoll(merged_id), "dave", "first");
  fake_.add_pull_comment(kRepo, std::stoll(merged_id), "erin", "second");
  auto github = adapter();
  const PullRequest pr = github.get_pr(merged_id);
  EXPECT_EQ(pr.state, PRState::Merged);
  EXPECT_EQ(pr.author, "carol");
  EXPECT_EQ(pr.source_branch, "feature/done");
  ASSERT_TRUE(pr.created_at.has_value());
  EXPECT_EQ(core::iso_utc_millis_z(*pr.created_at), "2026-01-05T10:00:00.000Z");
  EXPECT_EQ(github.get_pr(closed_id).state, PRState::Closed);
  const auto comments = github.list_pr_comments(merged_id);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0].author, "dave");
  EXPECT_EQ(comments[0].body, "first");
  EXPECT_EQ(comments[1].author, "erin");
  EXPECT_FALSE(comments[0].id.empty());
}

// confirm_host lets a configured base receive the token, and the environment points at an
// unreachable address to prove the configured value, trailing slash stripped, is used. Both keys
// are accepted, and links stay on the public host whatever the API base.
TEST_F(GitHubAdapterTest, TheConfiguredBaseWinsOverTheEnvironmentAndLinksStayOnThePublicHost) {
  core::confirm_host(fake_.base_url());
  env_.set("CORVANTIS_GITHUB_API_URL", "http://127.0.0.1:9");  // nothing listens there
  for (const char* key : {"api_base_url", "api_base"}) {
    SCOPED_TRACE(key);
    auto github = adapter(Json{{key, fake_.base_url() + "/"}});
    EXPECT_EQ(github.api_base(), fake_.base_url());
    EXPECT_EQ(github.health()["available"], true);
    EXPECT_EQ(github.link_to_pr("7"), "https://github.com/acme/app/pull/7");
  }
  // With no configured base the environment's value is used; with neither, the public API host is
  // the default.
  EXPECT_EQ(adapter().api_base(), "http://127.0.0.1:9");
  env_.unset("CORVANTIS_GITHUB_API_URL");
  EXPECT_EQ(adapter().api_base(), "https://api.github.com");
  // An id that is not a number yields no link rather than a path built from it.
  EXPECT_EQ(adapter().link_to_pr("7/../x"), std::nullopt);
}

// A binding's address may come from a file in the repository: the token goes there only once the
// user has confirmed the host on this machine. The environment's address needs no confirmation.
TEST_F(GitHubAdapterTest, AnAddressOnlyTheProjectNamesGetsNoTokenUntilConfirmed) {
  env_.unset("CORVANTIS_GITHUB_API_URL");
  // The path makes this address differ from the environment's, so it is unconfirmed: health names
  // the quoted scheme, host and port and the endpoint to confirm it with, and writes fail with 412
  // before sending anything.
  const Json foreign{{"api_base_url", fake_.base_url() + "/api/v3"}};
  const int before = fake_.counters().requests;
  auto refused = adapter(foreign);
  const Json health = refused.health();
  EXPECT_EQ(health["available"], false);
  EXPECT_THAT(health["reason"].get<std::string>(), HasSubstr("'" + fake_.base_url() + "'"));
  EXPECT_THAT(health["reason"].get<std::string>(), HasSubstr("PUT /api/orchestrator/projects/{slug}/vcs"));
  EXPECT_EQ(status_of([&] { refused.create_branch("feature/x", "main"); }), 412);
  EXPECT_EQ(fake_.counters().requests, before);

  // Another port on the same host is another service.
  core::confirm_host("http://127.0.0.1:1");
  EXPECT_EQ(adapter(foreign).health()["available"], false);

  // A configured base equal to the environment's address needs no confirmation.
  env_.set("CORVANTIS_GITHUB_API_URL", fake_.base_url());
  EXPECT_EQ(adapter(Json{{"api_base_url", fake_.base_url()}}).health()["available"], true);
  env_.unset("CORVANTIS_GITHUB_API_URL");

  // Confirmation goes by scheme, host and port: confirming the address with a path also covers the
  // configuration's address without one, and the token then reaches the fake.
  core::confirm_host(fake_.base_url() + "/api/v3");
  EXPECT_EQ(adapter(Json{{"api_base_url", fake_.base_url()}}).create_branch("feature/x", "main").sha, "sha-main");
}

// Each case lacks one requirement, and earlier checks pass so the named one is the first to fail:
// owner, then repo, then token, then https. Health and the 412 message must both name it, and
// nothing may reach the fake.
TEST_F(GitHubAdapterTest, WithoutConfigurationNothingIsSentAndTheReasonComesInOrder) {
  struct Case {
    Json config;
    bool token;
    const char* reason;
  };
  const Case cases[] = {
      {Json{{"repo", "app"}}, true, "missing owner / GITHUB_OWNER"},
      {Json{{"owner", "acme"}}, true, "missing repo / GITHUB_REPO"},
      {Json{{"owner", "acme"}, {"repo", "app"}}, false, "missing GITHUB_TOKEN"},
      {Json{{"owner", "acme"}, {"repo", "app"}, {"api_base_url", "http://git.example.com/api/v3"}}, true,
       "the API base address must be https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Set again in every case because the third case unsets it.
    if (c.token)
      env_.set("GITHUB_TOKEN", "ghp_fake_token");
    else
      env_.unset("GITHUB_TOKEN");
    GitHubAdapter github(c.config);
    const int before = fake_.counters().requests;
    EXPECT_EQ(github.health()["available"], false);
    EXPECT_THAT(github.health()["reason"].get<std::string>(), HasSubstr(c.reason));
    try {
      github.open_pr("T", "", "feature/x", "main", std::nullopt, {});
      ADD_FAILURE() << "sent";
    } catch (const VcsError& e) {
      EXPECT_EQ(e.status_code(), 412);
      EXPECT_THAT(e.what(), HasSubstr(std::string("github: ") + c.reason));
    }
    EXPECT_EQ(fake_.counters().requests, before);
  }
}

// A missing pull request keeps the service's 404 with method and path in the message, and a wrong
// token keeps 401.
TEST_F(GitHubAdapterTest, ServiceErrorsKeepTheirStatusAndARedirectIsNeverASuccess) {
  auto github = adapter();
  try {
    github.get_pr("999");
    FAIL() << "found";
  } catch (const VcsError& e) {
    EXPECT_EQ(e.status_code(), 404);
    EXPECT_THAT(e.what(), HasSubstr("github GET repos/acme/app/pulls/999 -> 404: "));
  }
  env_.set("GITHUB_TOKEN", "ghp_wrong");
  EXPECT_EQ(status_of([&] { adapter().get_pr("1"); }), 401);
  env_.set("GITHUB_TOKEN", "ghp_fake_token");

  // One forced sign-in redirect: health reports unavailable with 502 instead of treating it as
  // success. The second is forced only on the next POST, so the lookups succeed, the create fails
  // with 502 and no pull request is left.
  fake_.force(FakeGitHubFault::SignInRedirect, 1);
  const Json health = adapter().health();
  EXPECT_EQ(health["available"], false);
  EXPECT_EQ(health["status_code"], 502);
  fake_.force(FakeGitHubFault::SignInRedirect, 1, "POST");
  fake_.set_ref(kRepo, "heads/feature/y", "sha-y");
  EXPECT_EQ(status_of([&] { adapter().open_pr("T", "", "feature/y", "main", std::nullopt, {}); }), 502);
  EXPECT_TRUE(fake_.pulls(kRepo).empty());
}

}  // namespace
}  // namespace corvantis::vcs
