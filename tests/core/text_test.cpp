/*
 * Covers the plain string helpers: trimming, ASCII-only case changes, split and join, literal
 * replace_all, thousands separators, and fixed-point formatting with correct rounding.
 */
#include "corvantis/core/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

namespace corvantis::core {
namespace {

using ::testing::ElementsAre;

TEST(TextTest, TrimAndCase) {
  // trim removes spaces, tabs, CR, LF, form feeds and vertical tabs from both ends and keeps the
  // spaces inside.
  EXPECT_EQ(trim(" \t\r\n x y \f\v"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(to_lower("MiXeD É"), "mixed É");  // ASCII only
  EXPECT_EQ(to_upper("MiXeD é"), "MIXED é");
}

TEST(TextTest, SplitKeepsEmptyPiecesAndJoinReverses) {
  EXPECT_THAT(split("a,,b,", ','), ElementsAre("a", "", "b", ""));
  // An empty string splits into one empty piece, not none.
  EXPECT_THAT(split("", ','), ElementsAre(""));
  EXPECT_THAT(split("abc", ','), ElementsAre("abc"));
  EXPECT_EQ(join(split("a,,b,", ','), ","), "a,,b,");
  EXPECT_EQ(join({}, ", "), "");
}

TEST(TextTest, ReplaceAll) {
  EXPECT_EQ(replace_all("aaa", "a", "aa"), "aaaaaa");  // replacements are not rescanned
  EXPECT_EQ(replace_all("a.b.c", ".", ""), "abc");
  // An empty search string replaces nothing instead of matching everywhere.
  EXPECT_EQ(replace_all("abc", "", "-"), "abc");
  EXPECT_EQ(replace_all("abab", "ab", "x"), "xx");
}

TEST(TextTest, WithThousands) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234567, "-1,234,567"},
      {-999, "-999"}, {LLONG_MIN, "-9,223,372,036,854,775,808"}};
  // LLONG_MIN cannot be negated within a long long, so it tests how the sign is handled at the
  // very edge of the range.
  for (const auto& [value, text] : cases) EXPECT_EQ(with_thousands(value), text);
}

TEST(TextTest, FixedRoundsCorrectly) {
  EXPECT_EQ(fixed(3.14159, 2), "3.14");
  EXPECT_EQ(fixed(2.675, 2), "2.67");  // 2.675 is stored just below
  EXPECT_EQ(fixed(0.125, 2), "0.12");  // exact tie: to even
  EXPECT_EQ(fixed(0.375, 2), "0.38");
  // -0.5 rounds to even, which is zero, and the minus sign is kept.
  EXPECT_EQ(fixed(-0.5, 0), "-0");
  EXPECT_EQ(fixed(12.0, 0), "12");
  EXPECT_EQ(fixed(1e20, 1), "100000000000000000000.0");
  // A negative digit count acts like 0 here, and 1.5 rounds to the even 2.
  EXPECT_EQ(fixed(1.5, -1), "2");
}

}  // namespace
}  // namespace corvantis::core
