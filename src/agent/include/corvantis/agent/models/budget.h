// Token budget and pricing: the cost of one model call from its usage figures and a fixed price
// table, the running per-thread budget those costs fold into, and the optional per-thread cost cap.
//
// Usage figures are {"input_tokens" (every kind of input, cached included), "output_tokens",
// "input_token_details": {"cache_read", "cache_creation"}}; missing numbers count as 0.
//
// Pure functions (the cap reads the environment through core::Env); safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvantis/core/json.h"

namespace corvantis::agent::models {

// US dollars per million tokens.
struct ModelPrice {
  std::string_view model;
  double input;
  double cache_write;
  double cache_read;
  double output;
};

// The row for `model`: an exact key, else the first key (in table order) the name starts with, else
// the claude-sonnet-4-5 row.
const ModelPrice& price_for(std::string_view model);

// The cost of one call in US dollars, rounded to 6 decimals; 0 for null or empty usage.
double compute_cost(const core::Json& usage, std::string_view model);

// `budget` with one call folded in. An empty budget starts from zero counters; empty usage changes
// nothing else (not even "turns").
core::Json fold_into_budget(core::Json budget, const core::Json& usage, std::string_view model);

// CORVANTIS_MAX_COST_PER_THREAD as a positive number of dollars, or nullopt (no cap).
std::optional<double> max_cost_per_thread();

// "agent halted: thread cost $X exceeded CORVANTIS_MAX_COST_PER_THREAD=$Y", both with four decimals.
std::string cost_cap_message(double cost, double cap);

}  // namespace corvantis::agent::models
