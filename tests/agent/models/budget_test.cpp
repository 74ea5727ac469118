/*
 * Checks the pricing and budget helpers. price_for picks a price row by model name, and
 * compute_cost turns one usage record into dollars. fold_into_budget adds each turn's usage and
 * cost into a thread's running budget. max_cost_per_thread and cost_cap_message read and report
 * the per-thread cap.
 */
#include "corvantis/agent/models/budget.h"

#include <gtest/gtest.h>

#include "model_env.h"

namespace corvantis::agent::models {
namespace {

using core::Json;

// Builds a usage record in the shape the chat models produce, with cache counts nested under
// input_token_details.
Json usage(long long input, long long output, long long cache_read = 0, long long cache_creation = 0) {
  return {{"input_tokens", input}, {"output_tokens", output},
          {"input_token_details", {{"cache_read", cache_read}, {"cache_creation", cache_creation}}}};
}

TEST(Pricing, PriceLookupTakesExactKeyThenFirstPrefixInTableOrderThenSonnetRow) {
  struct Case {
    const char* model;
    const char* row;
  } cases[] = {
      {"claude-sonnet-4-6", "claude-sonnet-4-6"},
      {"claude-haiku-4-5-20251001", "claude-haiku-4-5-20251001"},
      {"claude-haiku-4-5-latest", "claude-haiku-4-5"},
      {"claude-opus-4-7", "claude-sonnet-4-5"},
      {"gpt-4o-east", "gpt-4o"},
      {"gpt-4o-mini", "gpt-4o-mini"},
      {"gpt-4o-mini-2024-07-18", "gpt-4o"},  // the gpt-4o row comes first
      {"openai:gpt-4o", "claude-sonnet-4-5"},
      {"", "claude-sonnet-4-5"},
  };
  // An exact name wins; otherwise the first row whose key prefixes the name is used, so
  // "gpt-4o-mini-2024-07-18" lands on gpt-4o. Names with no matching prefix, such as
  // "openai:gpt-4o" or the empty name, get the claude-sonnet-4-5 row.
  for (const auto& c : cases) EXPECT_EQ(price_for(c.model).model, c.row) << c.model;
}

TEST(Pricing, ComputeCostSeparatesCachedInputAndRounds) {
  EXPECT_DOUBLE_EQ(compute_cost(usage(1'000'000, 10'000, 200'000, 100'000), "claude-sonnet-4-6"), 2.685);
  EXPECT_DOUBLE_EQ(compute_cost(usage(1'000'000, 0), "gpt-4o-mini"), 0.15);
  // Cached counts above the total leave no negative billable input.
  EXPECT_DOUBLE_EQ(compute_cost(usage(100, 0, 300, 0), "claude-sonnet-4-5"), 0.00009);
  EXPECT_DOUBLE_EQ(compute_cost(usage(1, 1), "claude-haiku-4-5"), 0.000006);  // 1e-6 + 5e-6
  EXPECT_DOUBLE_EQ(compute_cost(usage(3, 0), "claude-haiku-4-5"), 0.000003);
  // Empty or null usage costs nothing.
  EXPECT_DOUBLE_EQ(compute_cost(Json::object(), "gpt-4o"), 0.0);
  EXPECT_DOUBLE_EQ(compute_cost(nullptr, "gpt-4o"), 0.0);
  EXPECT_DOUBLE_EQ(compute_cost(Json{{"output_tokens", 1'000'000}}, "gpt-4o"), 10.0);  // missing counts are 0
}

TEST(Budget, FoldAccumulatesEveryCounterAndKeepsTheLastInput) {
  Json budget = fold_into_budget(Json::object(), usage(1000, 100, 200, 50), "claude-sonnet-4-6");
  budget = fold_into_budget(budget, usage(400, 10, 300, 0), "claude-sonnet-4-6");
  EXPECT_EQ(budget["input_tokens"], 1400);
  EXPECT_EQ(budget["output_tokens"], 110);
  EXPECT_EQ(budget["cache_read_tokens"], 500);
  EXPECT_EQ(budget["cache_creation_tokens"], 50);
  EXPECT_EQ(budget["turns"], 2);
  // last_turn_input_tokens is replaced on each fold, giving 400 here, while input_tokens
  // accumulates 1000 + 400.
  EXPECT_EQ(budget["last_turn_input_tokens"], 400);
  const double expected = compute_cost(usage(1000, 100, 200, 50), "claude-sonnet-4-6") +
                          compute_cost(usage(400, 10, 300, 0), "claude-sonnet-4-6");
  EXPECT_NEAR(budget["cost_usd"].get<double>(), expected, 1e-9);
}

TEST(Budget, EmptyUsageCountsNothingButAnEmptyBudgetGetsItsCounters) {
  // Empty usage creates every counter at zero but adds no turn; null usage leaves the budget
  // unchanged, with no counters filled in.
  Json fresh = fold_into_budget(Json::object(), Json::object(), "gpt-4o");
  EXPECT_EQ(fresh, (Json{{"input_tokens", 0}, {"output_tokens", 0}, {"cache_read_tokens", 0},
                         {"cache_creation_tokens", 0}, {"cost_usd", 0.0}, {"turns", 0},
                         {"last_turn_input_tokens", 0}}));
  Json existing = {{"input_tokens", 5}, {"cost_usd", 0.25}, {"turns", 3}};
  EXPECT_EQ(fold_into_budget(existing, nullptr, "gpt-4o"), existing);
  // A budget missing some counters (written by an older version) still folds.
  Json folded = fold_into_budget(existing, usage(10, 0), "gpt-4o");
  EXPECT_EQ(folded["turns"], 4);
  EXPECT_EQ(folded["output_tokens"], 0);
  // The result is 0.25 plus 10 gpt-4o input tokens, which come to 0.000025.
  EXPECT_NEAR(folded["cost_usd"].get<double>(), 0.250025, 1e-12);
}

TEST(Budget, CostCapParsingAndMessage) {
  ModelEnv env;
  struct Case {
    const char* value;
    std::optional<double> cap;
  } cases[] = {{"0.5", 0.5}, {" 2 ", 2.0}, {"+1.25", 1.25}, {"-1", std::nullopt}, {"abc", std::nullopt},
               {"0", std::nullopt}, {"", std::nullopt}, {"1.5x", std::nullopt}, {"inf", std::nullopt}};
  // Only positive finite numbers are accepted, after trimming spaces and allowing a leading plus
  // sign. Zero, negatives, trailing text, the empty string and inf give no cap.
  for (const auto& c : cases) {
    core::Env::set("CORVANTIS_MAX_COST_PER_THREAD", c.value);
    EXPECT_EQ(max_cost_per_thread(), c.cap) << c.value;
  }
  core::Env::unset("CORVANTIS_MAX_COST_PER_THREAD");
  EXPECT_EQ(max_cost_per_thread(), std::nullopt);
  EXPECT_EQ(cost_cap_message(0.5, 0.5), "agent halted: thread cost $0.5000 exceeded CORVANTIS_MAX_COST_PER_THREAD=$0.5000");
  // Both amounts print with four decimals, so 1.23456 rounds to 1.2346 and a cap of 1 shows as
  // 1.0000.
  EXPECT_EQ(cost_cap_message(1.23456, 1), "agent halted: thread cost $1.2346 exceeded CORVANTIS_MAX_COST_PER_THREAD=$1.0000");
}

}  // namespace
}  // namespace corvantis::agent::models
