/*
 * Runs the service's start-up sequence and its shutdown paths. Start-up hands the network executor
 * to the terminal channel, hydrates keys, brings up telemetry and reports app_started. It then
 * submits a checkpoint prune it does not wait for, waits a bounded time for a session restore and
 * warms up the stores. Each step is skipped when its function is empty and logs its own exception.
 * Shutdown and the process-exit hook both terminate terminal sessions through one helper, and the
 * exit hook is registered once.
 */
#include "corvantis/app/lifecycle.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include <cxxabi.h>

#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/text.h"

namespace corvantis::app {

namespace {

std::string error_type_name(const std::exception& error) {
  // A NamedError supplies its own name; any other exception gets its demangled type name cut after
  // the last "::", so std::runtime_error is reported as "runtime_error".
  if (auto* named = dynamic_cast<const NamedError*>(&error)) return named->type_name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  // If demangling fails, the raw implementation-defined type name is used instead.
  std::string name = status == 0 && demangled ? demangled : typeid(error).name();
  // __cxa_demangle returns a malloc'ed buffer, which must be released with free; freeing a null
  // pointer does nothing.
  std::free(demangled);
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

void log_telemetry(const char* channel, const std::function<TelemetryStatus()>& init) {
  if (!init) return;
  TelemetryStatus status;
  try {
    status = init();
  } catch (const std::exception& e) {
    // A throwing initialiser is reported as disabled, with the exception text as its reason.
    status = {false, e.what()};
  }
  if (status.enabled)
    core::log_line(std::string("[telemetry] ") + channel + ": enabled");
  else
    core::log_line(std::string("[telemetry] ") + channel + ": disabled (" + status.reason + ")");
}

void start_analytics(const LifecycleServices& services) {
  // Crash reporting is initialised before analytics so that failures during analytics setup can
  // already be reported.
  log_telemetry("sentry", services.init_crash_reporting);
  if (!services.init_analytics) return;
  bool enabled = false;
  TelemetryStatus status;
  try {
    status = services.init_analytics();
  } catch (const std::exception& e) {
    status = {false, e.what()};
  }
  enabled = status.enabled;
  core::log_line(enabled ? std::string("[telemetry] analytics: enabled")
                         : "[telemetry] analytics: disabled (" + status.reason + ")");
  // The app_started event is sent only when analytics came up and a capture function exists; a
  // capture failure is logged and never stops start-up.
  if (!enabled || !services.capture_analytics) return;
  try {
    services.capture_analytics("app_started", app_started_properties());
  } catch (const std::exception& e) {
    core::log_line(std::string("[telemetry] app_started capture failed: ") + e.what());
  }
}

void start_prune(const LifecycleServices& services, core::WorkerPool& pool) {
  if (!services.prune_checkpoints) return;
  // The function is copied into the task, so the queued prune does not depend on `services`
  // outliving run_startup; the submit result is not checked and the prune is not awaited.
  auto prune = services.prune_checkpoints;
  pool.submit([prune] {
    try {
      core::log_line(prune_log_line(prune()));
    } catch (const std::exception& e) {
      core::log_line(prune_failure_line(e));
    }
  });
}

// An unreachable account service must not hold back the first answer for the client's whole time
// limit: start-up waits a short while, then serves while the restore finishes in the background.
void restore_session(const LifecycleServices& services, core::WorkerPool& pool) {
  if (!services.restore_account_session) return;
  // The promise is shared with the task because after a timeout this function returns while the
  // restore still runs and must still be able to set it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  auto restore = services.restore_account_session;
  bool submitted = pool.submit([done, restore] {
    try {
      restore();
    } catch (const std::exception& e) {
      core::log_line(std::string("[auth] startup session restore failed (non-fatal): ") + e.what());
    } catch (...) {
      core::log_line("[auth] startup session restore failed (non-fatal): unknown error");
    }
    done->set_value();
  });
  // A refused submit skips the wait entirely. With the default 2000 ms, a restore taking 5 s logs
  // "still running after 2000 ms" and start-up continues without it.
  if (submitted && finished.wait_for(services.session_restore_wait) == std::future_status::timeout)
    core::log_line("[auth] startup session restore still running after " +
                   std::to_string(services.session_restore_wait.count()) + " ms; serving meanwhile");
}

void warm_up(const LifecycleServices& services) {
  if (!services.warm_up_stores) return;
  try {
    services.warm_up_stores();
    // Completion is logged only when both stores opened without throwing.
    core::log_line("[checkpoint] warm-up complete");
  } catch (const std::exception& e) {
    core::log_line(std::string("[checkpoint] warm-up failed (non-fatal): ") + e.what());
  }
}

}  // namespace

std::string prune_log_line(const PruneOutcome& o) {
  // A skip reason replaces the counters entirely, for example "[checkpoint_prune] skipped: "
  // followed by the reason.
  if (o.skipped_reason) return "[checkpoint_prune] skipped: " + *o.skipped_reason;
  return "[checkpoint_prune] threads=" + std::to_string(o.threads_seen) + " ckpts " +
         std::to_string(o.checkpoints_before) + "->" + std::to_string(o.checkpoints_after) + " writes " +
         std::to_string(o.writes_before) + "->" + std::to_string(o.writes_after) + " size " +
         core::with_thousands(o.bytes_before) + "B->" + core::with_thousands(o.bytes_after) +
         "B freed=" + core::with_thousands(o.bytes_freed) + "B in " + core::fixed(o.duration_seconds, 2) + "s";
}

std::string prune_failure_line(const std::exception& error) {
  return "[checkpoint_prune] failed: " + error_type_name(error) + ": " + error.what();
}

core::Json app_started_properties() {
  struct utsname info {};
  std::string os = "unknown";
  // The OS is sysname and release joined by '-', or "unknown" when uname fails.
  if (::uname(&info) == 0) os = std::string(info.sysname) + "-" + info.release;
  return core::Json{{"surface", "backend"},
                    {"os", os},
                    {"app_version", core::Env::get_or("CORVANTIS_APP_VERSION", "dev")},
                    {"env", core::Env::get_or("CORVANTIS_ENV", "production")}};
}

void run_startup(const LifecycleServices& services, boost::asio::any_io_executor network, core::WorkerPool& pool) {
  core::log_line("Backend starting up...");
  if (services.set_terminal_loop) {
    try {
      services.set_terminal_loop(network);
    } catch (const std::exception& e) {
      core::log_error(std::string("terminal channel hand-off failed: ") + e.what());
    }
  }
  // Hydration precedes analytics, the restore and the warm-up, so all of those run with the loaded
  // keys already in the environment.
  hydrate_provider_keys(services.hydration, core::corvantis_home() / "env");
  start_analytics(services);
  start_prune(services, pool);
  // The restore is waited for, up to its limit, before the stores are warmed up.
  restore_session(services, pool);
  warm_up(services);
  core::log_line("Backend startup complete, event loop reference set");
}

namespace {

void terminate_sessions(const LifecycleServices& services, const char* message) {
  // With no terminate function, not even the message is logged.
  if (!services.terminate_all_sessions) return;
  core::log_line(message);
  try {
    services.terminate_all_sessions();
  } catch (const std::exception& e) {
    core::log_error(std::string("terminating PTY sessions failed: ") + e.what());
  }
}

// atexit only accepts a captureless function, so the cleanup is kept in this global for the hook
// to call.
std::function<void()> g_exit_cleanup;

}  // namespace

void run_shutdown(const LifecycleServices& services) {
  terminate_sessions(services, "Shutting down backend, terminating all PTY sessions...");
}

void register_exit_hook(const LifecycleServices& services) {
  static std::once_flag once;
  // call_once marks the flag even when the early return fires, so a first call made with no
  // terminate function means no hook is ever registered in this process.
  std::call_once(once, [&services] {
    if (!services.terminate_all_sessions) return;
    // The services are copied into the hook, so it does not refer to the caller's object at exit.
    g_exit_cleanup = [services] { terminate_sessions(services, "Process exiting, cleaning up PTY sessions..."); };
    std::atexit([] {
      if (g_exit_cleanup) g_exit_cleanup();
    });
  });
}

}  // namespace corvantis::app
