/*
 * Builds FrameworkError, keeping `details` only when it is a non-empty object. It also maps the
 * returncode to an HTTP status: 400 through 599 pass through, so kRefusedValueCode gives 400, and
 * any other code, such as exit 1, gives 500.
 */
#include "corvantis/framework/framework_error.h"

namespace corvantis::framework {

FrameworkError::FrameworkError(const std::string& message, int returncode, std::optional<core::Json> details)
    : std::runtime_error(message), returncode_(returncode) {
  if (details && details->is_object() && !details->empty()) details_ = std::move(details);
}

int http_status_for(const FrameworkError& error) {
  const int code = error.returncode();
  return code >= 400 && code <= 599 ? code : 500;
}

http::HttpError to_http_error(const FrameworkError& error) { return http::HttpError(http_status_for(error), std::string(error.what())); }

}  // namespace corvantis::framework
