// Helpers shared by the account route files.
#pragma once

#include <string>

#include "corvantis/account/account_client.h"
#include "corvantis/account/routes.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/validation.h"

namespace corvantis::account {

// `deps` with the installation id's default filled in.
AccountRouteDeps with_defaults(AccountRouteDeps deps);

// A reader over the request's JSON body, where a request without any body counts as {}.
http::BodyReader lenient_body(const http::Request& request, http::Validator& validator);

// The account service's error as an answer: its status (`fallback_status` when it has none) and its
// message (the client keeps tokens out of it).
http::HttpError service_http_error(const LicenseClientError& error, int fallback_status);

}  // namespace corvantis::account
