// Process entry of the backend: pins TLS trust, reads the listen address, runs the start-up sequence,
// serves until SIGINT or SIGTERM, runs the shutdown hook and exits 0.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "corvantis/app/assembly.h"
#include "corvantis/app/listen_address.h"
#include "corvantis/app/tls_trust.h"
#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"
#include "corvantis/core/worker_pool.h"
#include "corvantis/http/server.h"
#include "corvantis/telemetry/analytics.h"
#include "corvantis/telemetry/crash_reporter.h"

namespace {

using namespace corvantis;

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

http::ServerOptions server_options(const app::ListenAddress& address) {
  http::ServerOptions options;
  options.host = address.host;
  options.port = address.port;
  if (auto extra = core::Env::get("CORVANTIS_ALLOWED_HOSTS"))
    for (auto& host : core::split(*extra, ','))
      if (auto name = std::string(core::trim(host)); !name.empty()) options.extra_allowed_hosts.push_back(name);
  return options;
}

// Waits for SIGINT/SIGTERM (blocked in every thread) and stops the server.
std::thread start_signal_watcher(http::Server& server, const sigset_t& signals) {
  return std::thread([&server, signals] {
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  });
}

// Crash reporting and analytics: set up by the start-up sequence, fed by the server's 500 path and the
// worker pool's escaped exceptions.
void wire_telemetry(app::LifecycleServices& services) {
  services.init_crash_reporting = [] {
    auto result = telemetry::init_crash_reporting();
    return app::TelemetryStatus{result.enabled, result.reason};
  };
  services.init_analytics = [] {
    auto result = telemetry::init_analytics();
    return app::TelemetryStatus{result.enabled, result.reason};
  };
  services.capture_analytics = [](const std::string& event, const core::Json& properties) {
    telemetry::capture(event, properties);
  };
  telemetry::install_failure_reporters();
}

// Gives both clients their bounded time to send what is queued, side by side, so a stalled service
// delays exit by one flush limit at most.
void stop_telemetry() {
  std::thread analytics([] { telemetry::shutdown_analytics(); });
  telemetry::shutdown_crash_reporting();
  analytics.join();
}

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  app::pin_tls_trust(executable_dir());

  app::ListenAddress address;
  try {
    address = app::listen_address_from_env();
  } catch (const std::exception& e) {
    core::log_error(e.what());
    return 1;
  }
  core::log_info("Starting Corvantis backend on http://" + address.host + ":" + std::to_string(address.port));

  auto& pool = core::WorkerPool::shared();
  auto assembly = app::assemble();
  wire_telemetry(assembly.services);
  auto queue = std::make_shared<app::ExternalMessageQueue>();
  http::Server server(app::build_application(assembly.routers, queue), server_options(address), pool);
  try {
    server.bind();
  } catch (const std::exception& e) {
    core::log_error("could not listen on " + address.host + ":" + std::to_string(address.port) + ": " + e.what());
    return 1;
  }

  app::register_exit_hook(assembly.services);
  app::run_startup(assembly.services, server.executor(), pool);

  std::thread watcher = start_signal_watcher(server, signals);
  server.run();
  app::run_shutdown(assembly.services);
  // The watcher still waits when the server stopped for another reason: wake it.
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  stop_telemetry();
  return 0;
}
