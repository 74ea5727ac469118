/*
 * Counts tool calls per tool during a turn and builds its analytics properties, turning the
 * thread's cumulative budget figures into per-turn ones by subtracting the start budget from the
 * latest.
 */
#include <cmath>

#include "corvantis/agent/stream_bridge.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;

namespace {

// A non-object budget or a missing or non-numeric key counts as 0, so the subtraction still works.
double figure(const Json& budget, const char* key) {
  if (!budget.is_object()) return 0.0;
  auto it = budget.find(key);
  return it != budget.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Rounds to six decimals: 0.12345678 becomes 0.123457.
double round6(double value) { return std::round(value * 1e6) / 1e6; }

}  // namespace

void TurnTally::count_call(const std::string& call_id, const std::string& tool) {
  // A call id is counted once even when reported several times.
  if (call_ids.insert(call_id).second) ++calls_per_tool[tool];
}

Json turn_properties(const TurnTally& tally, const OptionalText& project_id, bool ok,
                     const std::optional<std::string>& error) {
  long long tool_count = 0;
  Json tools = Json::array();
  for (const auto& [name, count] : tally.calls_per_tool) {  // std::map: sorted by name
    tool_count += count;
    tools.push_back(Json{{"name", name}, {"count", count}});
  }
  const auto elapsed = std::chrono::steady_clock::now() - tally.started;
  Json properties{{"slug", project_id ? Json(*project_id) : Json(nullptr)},
                  {"ok", ok},
                  {"tool_count", tool_count},
                  {"unique_tool_count", tally.calls_per_tool.size()},
                  {"tools", tools},
                  {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}};
  for (const char* key : {"input_tokens", "output_tokens", "cache_read_tokens", "cache_creation_tokens"}) {
    // Per-turn delta: latest input_tokens 1500 minus start 1200 gives 300.
    properties[key] = std::llround(figure(tally.latest_budget, key) - figure(tally.start_budget, key));
  }
  properties["cost_usd"] = round6(figure(tally.latest_budget, "cost_usd") - figure(tally.start_budget, "cost_usd"));
  properties["thread_cost_usd"] = round6(figure(tally.latest_budget, "cost_usd"));
  properties["thread_turns"] = std::llround(figure(tally.latest_budget, "turns"));
  // The error text is cut to its first 200 UTF-8 characters.
  if (error) properties["error"] = core::utf8_prefix(*error, 200);
  return properties;
}

}  // namespace corvantis::agent
