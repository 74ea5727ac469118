/*
 * Turns a response's retry headers into a wait. retry-after-ms is tried first; when it is absent
 * or unreadable, retry-after is read as seconds and scaled by 1000.
 */
#include "corvantis/net/retry_after.h"

#include <charconv>
#include <string_view>

#include "corvantis/core/text.h"

namespace corvantis::net {
namespace {

std::optional<double> non_negative_number(const std::string& text) {
  std::string_view value = core::trim(text);
  double parsed = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  // Rejects an empty value, trailing text such as "5s", a negative number, and NaN (which fails
  // the >= test).
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || !(parsed >= 0)) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response) {
  using std::chrono::milliseconds;
  if (auto ms = non_negative_number(response.header("retry-after-ms"))) return milliseconds(static_cast<long long>(*ms));
  // Fractions of a millisecond are truncated: retry-after-ms "2.7" gives 2 ms, and retry-after
  // "1.5" gives 1500 ms.
  if (auto seconds = non_negative_number(response.header("retry-after")))
    return milliseconds(static_cast<long long>(*seconds * 1000));
  return std::nullopt;
}

}  // namespace corvantis::net
