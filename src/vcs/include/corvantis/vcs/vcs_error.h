// VcsError: the only error the source-hosting layer reports. Its status is HTTP-shaped so a route can
// answer with exactly that status and the message as detail.
//
// Immutable once built: safe to copy and read from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace corvantis::vcs {

class VcsError : public std::runtime_error {
 public:
  // Statuses in use: 400 bad input (a branch name git would refuse, an id that is not a number), 404 a
  // reference that cannot be resolved, 409 no source hosting configured, 412 adapter not configured,
  // 429 rate limited, 501 not implemented, 502 transport failure or unexpected answer, otherwise the
  // service's own status.
  explicit VcsError(const std::string& message, int status_code = 502)
      : std::runtime_error(message), status_code_(status_code) {}

  int status_code() const { return status_code_; }

 private:
  int status_code_;
};

}  // namespace corvantis::vcs
