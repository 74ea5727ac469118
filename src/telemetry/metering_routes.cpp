#include "corvantis/http/response.h"
#include "corvantis/telemetry/routes.h"
#include "corvantis/telemetry/usage_upload.h"

namespace corvantis::telemetry {

void register_metering_routes(http::Router& router) {
  router.post("/flush", [](const http::Request&) {
    // Errors of the upload travel in the body; the status stays 200.
    return http::Response::json(flush().to_json());
  });
  router.get("/status", [](const http::Request&) {
    FlushResult status;
    status.enabled = is_upload_enabled();
    if (!status.enabled) status.skipped = "disabled";
    return http::Response::json(status.to_json());
  });
}

}  // namespace corvantis::telemetry
