// How a model client retries a call that failed before any of its answer reached the caller: on
// 429, 529 and 5xx answers and on connection failures, with exponential back-off and jitter, honouring
// the provider's retry-after-ms / retry-after headers up to `max_delay`.
#pragma once

#include <chrono>

namespace corvantis::agent::models {

struct RetryPolicy {
  int max_retries = 2;
  std::chrono::milliseconds base_delay{500};  // doubled per retry, minus up to a quarter of jitter
  std::chrono::milliseconds max_delay{30000}; // a longer retry-after is not waited for; back-off is used
};

}  // namespace corvantis::agent::models
