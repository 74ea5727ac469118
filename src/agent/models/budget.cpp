/*
 * Prices model token usage and keeps a running per-thread budget. compute_cost looks up a price
 * row and charges fresh input, cache reads, cache writes and output separately. fold_into_budget
 * adds one usage object's counts and cost into a budget object, creating the budget when it is
 * empty. A per-thread cost cap is read from the environment, and cost_cap_message phrases the halt
 * message for it.
 */
#include "corvantis/agent/models/budget.h"

#include <array>
#include <cmath>
#include <charconv>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::agent::models {
namespace {

constexpr std::array<ModelPrice, 7> kPrices{{
    {"claude-sonnet-4-5", 3.0, 3.75, 0.3, 15.0},
    {"claude-sonnet-4-5-20250929", 3.0, 3.75, 0.3, 15.0},
    {"claude-sonnet-4-6", 3.0, 3.75, 0.3, 15.0},
    {"claude-haiku-4-5", 1.0, 1.25, 0.1, 5.0},
    {"claude-haiku-4-5-20251001", 1.0, 1.25, 0.1, 5.0},
    {"gpt-4o", 2.5, 2.5, 1.25, 10.0},
    {"gpt-4o-mini", 0.15, 0.15, 0.075, 0.6},
}};

// Rounds to six decimals, i.e. millionths of a dollar.
double round6(double value) { return std::round(value * 1e6) / 1e6; }

bool empty_usage(const core::Json& usage) { return usage.is_null() || (usage.is_object() && usage.empty()); }

// A count from `object[key]`; anything that is not a number counts as 0.
long long count(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  // Floats are truncated toward zero by the cast, so 12.9 counts as 12.
  return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

const core::Json& details(const core::Json& usage) {
  static const core::Json none = core::Json::object();
  if (!usage.is_object()) return none;
  auto it = usage.find("input_token_details");
  return it == usage.end() ? none : *it;
}

double cost_of(const core::Json& budget) {
  auto it = budget.find("cost_usd");
  return it != budget.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

const ModelPrice& price_for(std::string_view model) {
  // Exact name first, then prefix match in table order. "gpt-4o-mini-x" therefore takes the gpt-4o
  // row, because that row comes first. Anything unmatched is priced as the first row.
  for (const auto& row : kPrices)
    if (row.model == model) return row;
  for (const auto& row : kPrices)
    if (model.starts_with(row.model)) return row;
  return kPrices[0];
}

double compute_cost(const core::Json& usage, std::string_view model) {
  if (empty_usage(usage)) return 0.0;
  const ModelPrice& price = price_for(model);
  const long long cache_read = count(details(usage), "cache_read");
  const long long cache_write = count(details(usage), "cache_creation");
  // input_tokens is treated as including cache reads and writes: input 1000 with 200 read and 100
  // written bills 700 as fresh input, floored at 0.
  const long long billable = std::max(0LL, count(usage, "input_tokens") - cache_read - cache_write);
  const double cost = billable * price.input + cache_read * price.cache_read + cache_write * price.cache_write +
                      count(usage, "output_tokens") * price.output;
  // Prices are per million tokens, hence the division before rounding.
  return round6(cost / 1'000'000.0);
}

core::Json fold_into_budget(core::Json budget, const core::Json& usage, std::string_view model) {
  // A non-object or empty budget restarts from all-zero counters.
  if (!budget.is_object() || budget.empty()) {
    budget = core::Json{{"input_tokens", 0},  {"output_tokens", 0}, {"cache_read_tokens", 0},
                        {"cache_creation_tokens", 0}, {"cost_usd", 0.0}, {"turns", 0},
                        {"last_turn_input_tokens", 0}};
  }
  // The seeded budget comes back even when usage is empty, but turns counts only non-empty usage.
  if (empty_usage(usage)) return budget;
  const long long input = count(usage, "input_tokens");
  budget["input_tokens"] = count(budget, "input_tokens") + input;
  budget["output_tokens"] = count(budget, "output_tokens") + count(usage, "output_tokens");
  budget["cache_read_tokens"] = count(budget, "cache_read_tokens") + count(details(usage), "cache_read");
  budget["cache_creation_tokens"] = count(budget, "cache_creation_tokens") + count(details(usage), "cache_creation");
  // Cost accumulates from the stored total and is re-rounded each turn.
  budget["cost_usd"] = round6(cost_of(budget) + compute_cost(usage, model));
  budget["turns"] = count(budget, "turns") + 1;
  // Overwritten rather than summed, so it holds the latest turn's input alone.
  budget["last_turn_input_tokens"] = input;
  return budget;
}

std::optional<double> max_cost_per_thread() {
  auto raw = core::Env::get("CORVANTIS_MAX_COST_PER_THREAD");
  if (!raw) return std::nullopt;
  std::string text(core::trim(*raw));
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double cap = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cap);
  // Accepts one optional leading plus and nothing trailing: "+2.5" gives 2.5, while "2.5usd", "0",
  // "-1" or "inf" all disable the cap.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(cap) || cap <= 0) return std::nullopt;
  return cap;
}

std::string cost_cap_message(double cost, double cap) {
  return "agent halted: thread cost $" + core::fixed(cost, 4) + " exceeded CORVANTIS_MAX_COST_PER_THREAD=$" +
         core::fixed(cap, 4);
}

}  // namespace corvantis::agent::models
