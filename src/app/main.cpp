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
  return 0;
}
