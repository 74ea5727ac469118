// A clean telemetry environment for one test: a private config directory (so the installation id is
// the test's own), no switches, no reporter settings; on destruction both clients are shut down, the
// failure hooks removed and the environment restored.
#pragma once

#include "core/scoped_env.h"
#include "corvantis/account/installation.h"
#include "corvantis/core/worker_pool.h"
#include "corvantis/http/errors.h"
#include "corvantis/telemetry/analytics.h"
#include "corvantis/telemetry/crash_reporter.h"
#include "fakes/test_support.h"

namespace corvantis::testing {

class TelemetryClientEnv {
 public:
  TelemetryClientEnv() {
    env.set("CORVANTIS_CONFIG_DIR", config.path().string());
    for (const char* name :
         {"CORVANTIS_OFFLINE", "CORVANTIS_TELEMETRY", "CORVANTIS_SENTRY_DSN", "CORVANTIS_POSTHOG_KEY",
          "CORVANTIS_POSTHOG_HOST", "CORVANTIS_APP_VERSION", "CORVANTIS_ENV"})
      env.unset(name);
    account::reset_installation_id_cache();
  }
  ~TelemetryClientEnv() {
    telemetry::shutdown_analytics();
    telemetry::shutdown_crash_reporting();
    http::set_unexpected_error_reporter({});
    core::set_worker_failure_reporter({});
    account::reset_installation_id_cache();
  }
  TelemetryClientEnv(const TelemetryClientEnv&) = delete;
  TelemetryClientEnv& operator=(const TelemetryClientEnv&) = delete;

  TempDir config;
  ScopedEnv env;
};

}  // namespace corvantis::testing
