// TrackerError: the only error the tracker layer reports. Its status is HTTP-shaped: the push route
// answers with exactly that status and the message as detail, and the agent's tools report both.
//
// Immutable once built: safe to copy and read from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace corvantis::trackers {

class TrackerError : public std::runtime_error {
 public:
  // Statuses in use: 400 bad input or GraphQL error, 401 credentials refused, 404 not found, 409 no
  // tracker configured, 412 adapter not configured, 429 rate limited, 501 not implemented, 502
  // transport failure or unexpected answer, or the service's own status where it is passed through.
  explicit TrackerError(const std::string& message, int status_code = 502)
      : std::runtime_error(message), status_code_(status_code) {}

  int status_code() const { return status_code_; }

 private:
  int status_code_;
};

}  // namespace corvantis::trackers
