/*
 * Builds checkpoint ids as a 16-digit lowercase hex microsecond timestamp, a dash, and the hex of
 * four random bytes. The timestamp is pushed above the last one this process issued and above the
 * timestamp read from the caller's `after` id. Because of that, a thread's ids sort after their
 * predecessor when compared as plain strings.
 */
#include "corvantis/agent/store/checkpoint_id.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "corvantis/core/ids.h"

namespace corvantis::agent {
namespace {

// Sixteen hex digits hold any 64-bit value, so every stamp has the same width and string order
// matches numeric order.
constexpr std::size_t kTimestampDigits = 16;

std::atomic<std::int64_t> g_last_micros{0};

// Returns 0 when `id` is shorter than 16 characters or its first 16 are not all hex digits, so a
// malformed `after` adds no bound beyond 1.
std::int64_t timestamp_of(std::string_view id) {
  std::int64_t value = 0;
  if (id.size() < kTimestampDigits) return 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + kTimestampDigits, value, 16);
  return ec == std::errc() && end == id.data() + kTimestampDigits ? value : 0;
}

// max(now, last + 1, floor + 1), published atomically so that concurrent callers never share a value.
std::int64_t next_micros(std::int64_t floor) {
  std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::int64_t last = g_last_micros.load();
  std::int64_t next = 0;
  do {
    // Example: with now=1000, last=1000 and floor=999, next becomes 1001. A failed exchange
    // reloads `last`, and the loop computes the value again.
    next = std::max({now, last + 1, floor + 1});
  } while (!g_last_micros.compare_exchange_weak(last, next));
  return next;
}

}  // namespace

std::string new_checkpoint_id(std::string_view after) {
  char stamp[kTimestampDigits + 1];
  std::snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(next_micros(timestamp_of(after))));
  return std::string(stamp) + "-" + core::to_hex(core::random_bytes(4));
}

}  // namespace corvantis::agent
