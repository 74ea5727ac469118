/*
 * Checks Env, the process environment accessor. It covers the difference between an empty and a
 * missing variable, and the snapshot views. It covers names and values refused before they reach
 * the C library, and the readers for flag, switch_on and integer. It also checks that values stay
 * whole under concurrent writes and reads. Every test changes variables only through the fixture's
 * ScopedEnv member env_.
 */
#include "corvantis/core/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/scoped_env.h"

namespace corvantis::core {
namespace {

using ::testing::Contains;
using ::testing::Pair;

// The tests here set and unset only this one name.
constexpr const char* kVar = "CORVANTIS_TEST_ENV_VALUE";

class EnvTest : public ::testing::Test {
 protected:
  testing::ScopedEnv env_;
};

// Trace: an empty value is present for raw, yet get gives nullopt, is_set is false and get_or
// falls back. After unset, raw also gives nullopt.
TEST_F(EnvTest, EmptyValueIsPresentButNotSet) {
  env_.set(kVar, "");
  EXPECT_EQ(Env::raw(kVar), "");
  EXPECT_EQ(Env::get(kVar), std::nullopt);
  EXPECT_FALSE(Env::is_set(kVar));
  EXPECT_EQ(Env::get_or(kVar, "fallback"), "fallback");

  env_.unset(kVar);
  EXPECT_EQ(Env::raw(kVar), std::nullopt);
  EXPECT_EQ(Env::get_or(kVar, "fallback"), "fallback");

  env_.set(kVar, " x ");
  EXPECT_EQ(Env::get(kVar), " x ");  // values are not trimmed
}

TEST_F(EnvTest, SnapshotHoldsCurrentValues) {
  env_.set(kVar, "a=b c");  // '=' inside a value stays in the value
  EXPECT_THAT(Env::snapshot(), Contains(Pair(kVar, "a=b c")));
  // snapshot_entries gives NAME=VALUE strings, so the expected entry is split only at the first
  // '='.
  EXPECT_THAT(Env::snapshot_entries(), Contains(std::string(kVar) + "=a=b c"));

  env_.unset(kVar);
  auto entries = Env::snapshot_entries();
  // rfind from position 0 is a prefix test: once the variable is unset, no entry may start with
  // its name followed by '='.
  EXPECT_TRUE(std::none_of(entries.begin(), entries.end(),
                           [](const std::string& e) { return e.rfind(std::string(kVar) + "=", 0) == 0; }));
}

TEST_F(EnvTest, RefusesNamesAndValuesTheCLibraryCannotHold) {
  EXPECT_THROW(Env::set("", "x"), std::invalid_argument);
  EXPECT_THROW(Env::set("A=B", "x"), std::invalid_argument);
  EXPECT_THROW(Env::set(kVar, std::string_view("a\0b", 3)), std::invalid_argument);
  // "A=B" would otherwise find a variable named "A" with the value "B..." in some C libraries.
  env_.set("CORVANTIS_TEST_A", "B=1");
  EXPECT_EQ(Env::raw("CORVANTIS_TEST_A=B"), std::nullopt);
}

// The results one value must give under the three readers; each field's comment names the call it
// checks.
struct SwitchCase {
  std::optional<std::string> value;  // nullopt = unset
  bool flag;                         // flag(name, false)
  bool wide;                         // switch_on(name, false, false)
  bool wide_enabled;                 // switch_on(name, true, false)
};

// Adds the parameter interface to the fixture, so each parameter case gets its own env_.
class EnvSwitchTest : public EnvTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(EnvSwitchTest, ReadsTruth) {
  const SwitchCase& c = GetParam();
  if (c.value)
    env_.set(kVar, *c.value);
  else
    env_.unset(kVar);
  EXPECT_EQ(Env::flag(kVar), c.flag);
  EXPECT_EQ(Env::switch_on(kVar, false), c.wide);
  EXPECT_EQ(Env::switch_on(kVar, true), c.wide_enabled);
  // truthy and truthy_wide are the string-level checks. An unset variable is mapped to the empty
  // string, and the results must agree with the Env calls above.
  EXPECT_EQ(truthy(c.value.value_or("")), c.flag);
  EXPECT_EQ(truthy_wide(c.value.value_or(""), true), c.wide_enabled);
}

// Reading the table: flag accepts 1, true and yes, in any letter case and with surrounding blanks.
// switch_on adds on, and accepts enabled only when its second argument is true. 0, no, 2, blanks,
// empty and unset are false everywhere.
INSTANTIATE_TEST_SUITE_P(Values, EnvSwitchTest,
                         ::testing::Values(SwitchCase{"1", true, true, true}, SwitchCase{" TRUE\t", true, true, true},
                                           SwitchCase{"Yes", true, true, true}, SwitchCase{"on", false, true, true},
                                           SwitchCase{"enabled", false, false, true}, SwitchCase{"0", false, false, false},
                                           SwitchCase{"no", false, false, false}, SwitchCase{"2", false, false, false},
                                           SwitchCase{"  ", false, false, false}, SwitchCase{"", false, false, false},
                                           SwitchCase{std::nullopt, false, false, false}));

// Empty counts as unset here, so both calls return their fallback argument, true.
TEST_F(EnvTest, UnsetOrEmptySwitchGivesTheFallback) {
  env_.set(kVar, "");
  EXPECT_TRUE(Env::flag(kVar, true));
  EXPECT_TRUE(Env::switch_on(kVar, true, true));
  env_.set(kVar, "off");
  EXPECT_FALSE(Env::flag(kVar, true));  // set to something else: false, not the fallback
}

// Each parameter pairs the variable's text with the result expected when the fallback is -7.
class EnvIntegerTest : public EnvTest, public ::testing::WithParamInterface<std::pair<const char*, long long>> {};

TEST_P(EnvIntegerTest, ParsesOrFallsBack) {
  env_.set(kVar, GetParam().first);
  EXPECT_EQ(Env::integer(kVar, -7), GetParam().second);
}

// Only a whole decimal integer with at most one leading sign parses, and surrounding blanks are
// allowed. Empty text, a fraction, trailing letters, a doubled sign, and 20 nines (beyond the long
// long range) all give the fallback -7.
INSTANTIATE_TEST_SUITE_P(Values, EnvIntegerTest,
                         ::testing::Values(std::pair{"42", 42LL}, std::pair{" 42 ", 42LL}, std::pair{"-3", -3LL},
                                           std::pair{"+5", 5LL}, std::pair{"", -7LL}, std::pair{"4.5", -7LL},
                                           std::pair{"12abc", -7LL}, std::pair{"abc", -7LL}, std::pair{"+-5", -7LL},
                                           std::pair{"--5", -7LL}, std::pair{"99999999999999999999", -7LL}));

// Threads 0 and 2 keep setting the variable while threads 1 and 3 read it with raw and call
// snapshot. Any reader that sees a value not in the list sets torn.
TEST_F(EnvTest, ConcurrentWritersAndReadersSeeWholeValues) {
  const std::vector<std::string> values = {"short", std::string(300, 'x'), "another value"};
  env_.set(kVar, values[0]);
  std::vector<std::thread> threads;
  std::atomic<bool> torn{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          // i modulo 3 chooses the value, so each writer cycles through short, 300 x's and another
          // value.
          Env::set(kVar, values[static_cast<std::size_t>(i) % values.size()]);
        } else {
          auto v = Env::raw(kVar);
          // nullopt also counts as torn, since the variable is set before the threads start and no
          // thread unsets it.
          if (!v || std::find(values.begin(), values.end(), *v) == values.end()) torn = true;
          Env::snapshot();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace corvantis::core
