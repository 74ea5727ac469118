// What a telemetry client's sender did since it was set up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvantis::telemetry {

struct SendStats {
  std::uint64_t accepted = 0;    // queued by capture calls
  std::uint64_t dropped = 0;     // refused because the queue was full, or abandoned at shutdown
  std::uint64_t sent = 0;        // in batches the service took
  std::uint64_t failed = 0;      // in batches the service refused or never answered
  std::uint64_t suppressed = 0;  // not sent because telemetry was off at send time
  std::uint64_t batches = 0;     // requests made
  std::size_t queued = 0;        // waiting now
};

}  // namespace corvantis::telemetry
