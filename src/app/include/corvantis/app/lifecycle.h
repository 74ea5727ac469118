// The start-up and shutdown sequence of the service. Each step reaches another subsystem through a
// function in LifecycleServices; a step whose function is empty (its subsystem is not part of this
// build) does nothing and logs nothing. Every step catches its own failure, logs it and lets start-up
// go on: start-up never aborts over a keyring, telemetry, network, account or database problem.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "corvantis/app/hydration.h"
#include "corvantis/core/json.h"
#include "corvantis/core/worker_pool.h"

namespace corvantis::app {

// Whether a telemetry channel came up, and why not.
struct TelemetryStatus {
  bool enabled = false;
  std::string reason;  // when disabled
};

// What the background checkpoint prune reports.
struct PruneOutcome {
  std::optional<std::string> skipped_reason;
  std::int64_t threads_seen = 0;
  std::int64_t checkpoints_before = 0, checkpoints_after = 0;
  std::int64_t writes_before = 0, writes_after = 0;
  std::int64_t bytes_before = 0, bytes_after = 0, bytes_freed = 0;
  double duration_seconds = 0;
};

// An error that knows the name its kind goes by in log lines ("OperationalError", ...).
class NamedError : public std::runtime_error {
 public:
  NamedError(std::string type_name, const std::string& message)
      : std::runtime_error(message), type_name_(std::move(type_name)) {}
  const std::string& type_name() const { return type_name_; }

 private:
  std::string type_name_;
};

struct LifecycleServices {
  // Hands the network executor to the terminal WebSocket channel.
  std::function<void(boost::asio::any_io_executor)> set_terminal_loop;
  HydrationSources hydration;
  std::function<TelemetryStatus()> init_crash_reporting;
  std::function<TelemetryStatus()> init_analytics;
  std::function<void(const std::string& event, const core::Json& properties)> capture_analytics;
  // Runs the prune with the retention from the environment. May throw.
  std::function<PruneOutcome()> prune_checkpoints;
  // Refreshes the stored account session when needed. May throw.
  std::function<void()> restore_account_session;
  // How long start-up waits for the restore before serving; the restore itself goes on.
  std::chrono::milliseconds session_restore_wait{2000};
  // Opens the conversation checkpointer, then the long-term memory store. May throw.
  std::function<void()> warm_up_stores;
  // Terminates every terminal session; doing it twice is harmless.
  std::function<void()> terminate_all_sessions;
};

// The one log line the finished prune writes.
std::string prune_log_line(const PruneOutcome& outcome);
std::string prune_failure_line(const std::exception& error);

// The analytics properties of "app_started".
core::Json app_started_properties();

// Runs the start-up sequence in order; returns when the server may start accepting connections. The
// prune is submitted to `pool` and not awaited; the session restore runs on `pool` and is awaited.
void run_startup(const LifecycleServices& services, boost::asio::any_io_executor network, core::WorkerPool& pool);

// The server's shutdown hook.
void run_shutdown(const LifecycleServices& services);
// Registers the process-exit hook (once per process).
void register_exit_hook(const LifecycleServices& services);

}  // namespace corvantis::app
