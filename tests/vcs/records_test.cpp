// The name and id checks every adapter applies before a value becomes part of a request, and the JSON
// forms of the records.
#include "corvantis/vcs/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvantis/vcs/vcs_error.h"

namespace corvantis::vcs {
namespace {

using ::testing::HasSubstr;

// checked_branch_name drops a leading refs/heads/ and otherwise returns the name unchanged,
// including characters a URL needs encoded.
TEST(BranchNames, NamesGitAcceptsPassAndLoseARefsHeadsPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"feature/x", "feature/x"},
      {"refs/heads/feature/x", "feature/x"},
      {"story-1.2", "story-1.2"},
      {"a&b#c", "a&b#c"},  // git allows these; requests must encode them
      {"v1@2", "v1@2"},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(checked_branch_name(given), expected);
  }
}

// Each rejected name pairs with the message part naming the rule it breaks: '..', characters git
// forbids, a leading, trailing or doubled slash, a component starting with '.', a trailing '.' or
// '.lock', '@{', a lone '@' and control characters. All are 400.
TEST(BranchNames, NamesGitRefusesAre400) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty"},
      {"a..b", "'..'"},
      {"what?", "'?'"},
      {"a b", "' '"},
      {"a~1", "'~'"},
      {"a^", "'^'"},
      {"a:b", "':'"},
      {"a*", "'*'"},
      {"a[b", "'['"},
      {"a\\b", "'\\'"},
      {"/a", "'/'"},
      {"a/", "'/'"},
      {"a//b", "'//'"},
      {"a.", "ends with '.'"},
      {".hidden", "starts with '.'"},
      {"x/.hidden", "starts with '.'"},
      {"x.lock", ".lock"},
      {"a@{1}", "'@{'"},
      {"@", "'@'"},
      {"tab\there", "control"},
  };
  for (const auto& [given, part] : cases) {
    SCOPED_TRACE(given);
    try {
      checked_branch_name(given);
      ADD_FAILURE() << "accepted";
    } catch (const VcsError& e) {
      EXPECT_EQ(e.status_code(), 400);
      EXPECT_THAT(e.what(), HasSubstr(part));
    }
  }
}

// ref_path gives the path after refs/: heads/ and tags/ names are kept, a refs/ prefix is
// stripped, and any other name, even with a slash, gets heads/.
TEST(RefPaths, ABranchGivenWithASlashIsABranchNotARefPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"main", "heads/main"},
      {"feature/x", "heads/feature/x"},
      {"heads/main", "heads/main"},
      {"tags/release", "tags/release"},
      {"refs/heads/main", "heads/main"},
      {"refs/tags/v1.0", "tags/v1.0"},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(ref_path(given), expected);
  }
  // A bad component, an empty name and a bare prefix with nothing after it are 400.
  for (const char* bad : {"heads/..", "tags/a?b", "", "refs/heads/"}) {
    SCOPED_TRACE(bad);
    try {
      ref_path(bad);
      ADD_FAILURE() << "accepted";
    } catch (const VcsError& e) {
      EXPECT_EQ(e.status_code(), 400);
    }
  }
}

// Only ASCII digits pass; a sign, a space, a path, a query and a full-width digit are refused.
TEST(PullRequestIds, OnlyDecimalDigitsPass) {
  EXPECT_EQ(checked_pr_id("42"), "42");
  for (const char* bad : {"", "4a", "-1", "1 ", "../1", "1?x=2", "１"}) {
    SCOPED_TRACE(bad);
    try {
      checked_pr_id(bad);
      ADD_FAILURE() << "accepted";
    } catch (const VcsError& e) {
      EXPECT_EQ(e.status_code(), 400);
      EXPECT_THAT(e.what(), HasSubstr("pull request id must be a number"));
    }
  }
}

// Absent optionals serialize as JSON null rather than being left out, the state as its lower-case
// name, times as UTC with milliseconds and a Z, and linked ids as an array even when empty.
TEST(RecordJson, AbsentValuesAreNullAndTimesAreUtc) {
  PullRequest pr;
  pr.external_id = "7";
  pr.title = "T";
  pr.state = PRState::Merged;
  pr.source_branch = "feature/x";
  pr.target_branch = "main";
  pr.created_at = core::SystemTime(std::chrono::seconds(1767225600));  // 2026-01-01
  const core::Json json = to_json(pr);
  EXPECT_EQ(json["state"], "merged");
  EXPECT_TRUE(json["url"].is_null());
  EXPECT_TRUE(json["author"].is_null());
  EXPECT_EQ(json["created_at"], "2026-01-01T00:00:00.000Z");
  EXPECT_TRUE(json["linked_work_item_ids"].is_array());
  EXPECT_EQ(to_json(BranchRef{"b", std::nullopt})["sha"], nullptr);
}

}  // namespace
}  // namespace corvantis::vcs
