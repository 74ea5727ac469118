// FrameworkError: the only error a framework adapter reports, and the standard mapping of it to an
// HTTP answer that the orchestrator routes share.
//
// Immutable once built: safe to copy and read from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "corvantis/core/json.h"
#include "corvantis/http/errors.h"

namespace corvantis::framework {

class FrameworkError : public std::runtime_error {
 public:
  // `returncode` is the framework tool's exit code when the failure came from it, else 1. `details`
  // is kept only when it is a non-empty object.
  explicit FrameworkError(const std::string& message, int returncode = 1,
                          std::optional<core::Json> details = std::nullopt);

  int returncode() const { return returncode_; }
  // Structured fields (takeover forwards "code", "hint" and "stderr"); nullopt when none were given.
  const std::optional<core::Json>& details() const { return details_; }

 private:
  int returncode_;
  std::optional<core::Json> details_;
};

// The status a route answers for `error`: its returncode when within 400..599, else 500.
int http_status_for(const FrameworkError& error);
// The standard mapping: HttpError{http_status_for(error), error.what()}.
http::HttpError to_http_error(const FrameworkError& error);

}  // namespace corvantis::framework
