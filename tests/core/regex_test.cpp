/*
 * Checks the Regex wrapper: full_match anchors to the whole subject, while search and contains
 * look anywhere, and match results carry begin and end offsets plus optional groups. find_all and
 * replace_all walk every match, empty ones included. Further tests cover the IgnoreCase, Multiline
 * and DotAll flags with UTF-8 text, invalid patterns, ill-formed subjects, memory and backtracking
 * limits, concurrent use of one const Regex, and moving. The spans helper flattens find_all
 * results into (begin, end, group 0) tuples for easy comparison.
 */
#include "corvantis/core/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace corvantis::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::tuple<std::size_t, std::size_t, std::string>> spans(const Regex& re, std::string_view subject) {
  std::vector<std::tuple<std::size_t, std::size_t, std::string>> out;
  // groups[0] is the whole match, which is set for every match, so it is dereferenced without a
  // check.
  for (const auto& m : re.find_all(subject)) out.emplace_back(m.begin, m.end, *m.groups[0]);
  return out;
}

TEST(RegexTest, FullMatchIsWholeSubjectSearchIsAnywhere) {
  Regex re("a|ab");
  EXPECT_TRUE(re.full_match("ab"));  // backtracks into the longer alternative
  EXPECT_FALSE(re.full_match("abc"));
  EXPECT_FALSE(Regex("b").full_match("ab"));
  EXPECT_TRUE(Regex("b").contains("ab"));

  // Searching from offset 3 skips the "oo" of "foo"; the next 'o' in "foo boo" is at index 5.
  auto m = Regex("o").search("foo boo", 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 5u);
  EXPECT_FALSE(Regex("o").search("foo", 4));  // start beyond the end
}

TEST(RegexTest, GroupsReportUnsetOnes) {
  auto m = Regex(R"((\w+)@(\w+)(\.com)?)").full_match_groups("me@example");
  ASSERT_TRUE(m);
  // The optional third group took no part in the match, so it is nullopt and not an empty string.
  EXPECT_THAT(m->groups, ElementsAre("me@example", "me", "example", std::nullopt));
  auto empty = Regex("(a*)").full_match_groups("");
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->groups, ElementsAre("", ""));  // matched empty is not unset
}

TEST(RegexTest, Flags) {
  // IgnoreCase also folds non-ASCII letters: É and é have different UTF-8 bytes, yet they match.
  EXPECT_TRUE(Regex("ÉTÉ", Regex::IgnoreCase).full_match("été"));
  EXPECT_FALSE(Regex("ÉTÉ").full_match("été"));
  // Without Multiline, ^ and $ match only at the ends of the subject, so the "b" on the middle
  // line is not found.
  EXPECT_EQ(Regex("^b$", Regex::Multiline).find_all("a\nb\nc").size(), 1u);
  EXPECT_TRUE(Regex("^b$").find_all("a\nb\nc").empty());
  EXPECT_TRUE(Regex("a.b", Regex::DotAll).full_match("a\nb"));
  EXPECT_FALSE(Regex("a.b").full_match("a\nb"));
  EXPECT_TRUE(Regex(R"(\w+)").full_match("naïve"));  // Unicode-aware classes
}

TEST(RegexTest, FindAllHandlesEmptyMatchesLikePython) {
  using S = std::tuple<std::size_t, std::size_t, std::string>;
  // Tracing \w* over "ab cd": "ab" ends at 2, and an empty match at 2 is still reported; the space
  // is stepped over, "cd" ends at 5, and one more empty match sits at the end.
  EXPECT_THAT(spans(Regex(R"(\w*)"), "ab cd"), ElementsAre(S{0, 2, "ab"}, S{2, 2, ""}, S{3, 5, "cd"}, S{5, 5, ""}));
  EXPECT_THAT(spans(Regex("x*"), "axb"), ElementsAre(S{0, 0, ""}, S{1, 2, "x"}, S{2, 2, ""}, S{3, 3, ""}));
  EXPECT_THAT(spans(Regex("a|"), "aba"), ElementsAre(S{0, 1, "a"}, S{1, 1, ""}, S{2, 3, "a"}, S{3, 3, ""}));
  // An empty match never splits a multi-byte character.
  EXPECT_THAT(spans(Regex(""), "é!"), ElementsAre(S{0, 0, ""}, S{2, 2, ""}, S{3, 3, ""}));
}

TEST(RegexTest, ReplaceAllIsLiteral) {
  // The replacement is inserted verbatim: neither $1 nor \\0 is expanded into group text.
  EXPECT_EQ(Regex(R"((\d+))").replace_all("a1b22c", "$1\\0"), "a$1\\0b$1\\0c");
  // The matches of x* in "axb" are empty at 0, "x" at 1–2, empty at 2 and empty at 3, so each
  // becomes one "-": "-a--b-".
  EXPECT_EQ(Regex("x*").replace_all("axb", "-"), "-a--b-");
  EXPECT_EQ(Regex("z").replace_all("abc", "-"), "abc");
}

TEST(RegexTest, InvalidPatternThrowsWithReason) {
  try {
    Regex bad("(unclosed");
    FAIL() << "compiled";
  } catch (const std::invalid_argument& e) {
    // The reason given by the pattern compiler is passed through in what().
    EXPECT_THAT(e.what(), HasSubstr("missing closing parenthesis"));
  }
}

TEST(RegexTest, IllFormedSubjectIsSearchedNotRefused) {
  // The literal is split in two so that "cd" is not read as further hex digits of \xFE.
  const std::string subject = "ab\xFF\xFE" "cd";
  auto m = Regex("cd").search(subject);
  ASSERT_TRUE(m);
  // Offsets count bytes, so the two invalid bytes are included and "cd" starts at 4.
  EXPECT_EQ(m->begin, 4u);
  EXPECT_FALSE(Regex("b.c").contains(subject));  // ill-formed bytes never match
}

TEST(RegexTest, LongSubjectsGiveAnAnswerOrAnErrorNeverACrash) {
  // 1 << 20 gives a subject of 1 MiB of 'a'.
  const std::string long_subject(1 << 20, 'a');
  EXPECT_TRUE(Regex("a+$").contains(long_subject));
  EXPECT_FALSE(Regex("(?:a|b)*c").contains(long_subject));
  // A repeated group backtracks per character (std::regex recurses and overflows the stack): it
  // matches within the memory bound, and beyond it fails with an error instead of growing on.
  EXPECT_TRUE(Regex("(a|b)*").full_match(std::string(20000, 'a')));
  // 20000 characters stay within the memory bound, while the 1 MiB subject goes past it and throws
  // runtime_error.
  EXPECT_THROW(Regex("(a|b)*").full_match(long_subject), std::runtime_error);
  // Catastrophic backtracking ends with an error instead of running for ages.
  EXPECT_THROW(Regex("(a+)+$").contains(std::string(30, 'a') + "b"), std::runtime_error);
}

TEST(RegexTest, SharedBetweenThreads) {
  // One const Regex is searched from four threads at once; every one of the 2000 subjects encodes
  // its thread and iteration, so a result mixed up with another thread's search would fail the
  // group checks.
  const Regex re(R"((\d+)-(\d+))");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string subject = "x" + std::to_string(t) + "-" + std::to_string(i) + "y";
        auto m = re.search(subject);
        if (m && m->groups[1] == std::to_string(t) && m->groups[2] == std::to_string(i)) ++good;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 2000);
}

TEST(RegexTest, MovedRegexStillMatches) {
  Regex a("x+");
  // Both move construction and move assignment carry the compiled pattern over; only the moved-to
  // objects are used afterwards.
  Regex b(std::move(a));
  EXPECT_TRUE(b.full_match("xx"));
  Regex c("y");
  c = std::move(b);
  EXPECT_TRUE(c.full_match("xxx"));
}

}  // namespace
}  // namespace corvantis::core
