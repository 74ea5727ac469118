/*
 * Helpers the account routes share for their defaults, request bodies and service errors.
 */
#include "routes_support.h"

#include "corvantis/account/installation.h"
#include "corvantis/core/text.h"

namespace corvantis::account {

AccountRouteDeps with_defaults(AccountRouteDeps deps) {
  if (!deps.installation_id) deps.installation_id = get_installation_id;
  return deps;
}

http::BodyReader lenient_body(const http::Request& request, http::Validator& validator) {
  // A body that is empty or only whitespace reads as {}, so a bare PUT is not rejected.
  if (core::trim(request.body).empty()) return http::BodyReader(core::Json::object(), core::Json::array({"body"}), validator);
  return http::BodyReader(request, validator);
}

http::HttpError service_http_error(const LicenseClientError& error, int fallback_status) {
  // A service 404 stays 404; an error without a status takes fallback_status.
  return http::HttpError(error.status_code().value_or(fallback_status), std::string(error.what()));
}

}  // namespace corvantis::account
