/*
 * Checks the application lifecycle helpers: the prune log and failure lines, the start-up sequence
 * run against injected service callbacks, the app_started analytics properties, and the listen
 * address read from environment variables. The start-up test gives each service a callback that
 * records its name under a mutex and then throws or reports a status. The recorded order and the
 * captured stdout then show that run_startup calls the steps in a fixed order and logs each
 * failure without stopping. The environment tests save every variable they change and put it back
 * at the end.
 */
#include "corvantis/app/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "corvantis/app/listen_address.h"
#include "corvantis/core/env.h"

namespace corvantis::app {
namespace {

TEST(PruneLogLine, FormatsCountsSizesAndDuration) {
  PruneOutcome o;
  o.threads_seen = 3;
  o.checkpoints_before = 120;
  o.checkpoints_after = 60;
  o.writes_before = 400;
  o.writes_after = 200;
  o.bytes_before = 1234567;
  o.bytes_after = 999;
  o.bytes_freed = 1233568;
  o.duration_seconds = 0.125;
  // bytes_before 1234567 prints as 1,234,567B, so sizes get thousands separators, and the
  // 0.125-second duration is pinned to two decimals as 0.12s.
  EXPECT_EQ(prune_log_line(o),
            "[checkpoint_prune] threads=3 ckpts 120->60 writes 400->200 size 1,234,567B->999B freed=1,233,568B in 0.12s");
  // Once skipped_reason is set, the whole line is replaced by the skip message and the counts are
  // no longer shown.
  o.skipped_reason = "db_not_found";
  EXPECT_EQ(prune_log_line(o), "[checkpoint_prune] skipped: db_not_found");
  // The failure line is "<name>: <message>". A NamedError supplies its own name, while a plain
  // std::runtime_error shows as runtime_error.
  EXPECT_EQ(prune_failure_line(NamedError("OperationalError", "database is locked")),
            "[checkpoint_prune] failed: OperationalError: database is locked");
  EXPECT_EQ(prune_failure_line(std::runtime_error("boom")), "[checkpoint_prune] failed: runtime_error: boom");
}

TEST(Startup, RunsStepsInOrderAndSurvivesEveryFailure) {
  boost::asio::io_context io;
  core::WorkerPool pool;
  std::vector<std::string> order;
  std::mutex mutex;
  auto note = [&](const std::string& step) {
    std::lock_guard lock(mutex);
    order.push_back(step);
  };
  // prune_gate holds the prune callback until run_startup has returned, which proves that start-up
  // hands pruning off instead of waiting for it. prune_done lets the test wait for the callback to
  // finish before shutting the pool down.
  std::promise<void> prune_may_finish;
  std::shared_future<void> prune_gate = prune_may_finish.get_future().share();
  std::promise<void> prune_done;

  LifecycleServices s;
  s.set_terminal_loop = [&](boost::asio::any_io_executor) { note("loop"); };
  // All callbacks except the loop setter and the two telemetry initialisers throw, so each later
  // step shows that one failure does not stop the rest.
  s.hydration.secrets_export_lines = [&]() -> std::vector<std::string> {
    note("hydrate");
    throw std::runtime_error("no keyring");
  };
  // Judging by the expected output, a false first field prints as disabled with the second field
  // in parentheses, and a true one prints as enabled.
  s.init_crash_reporting = [&]() -> TelemetryStatus {
    note("sentry");
    return {false, "no dsn"};
  };
  s.init_analytics = [&]() -> TelemetryStatus {
    note("analytics");
    return {true, ""};
  };
  // The note includes the event name and its surface property, so the order check also proves that
  // app_started is sent with surface backend.
  s.capture_analytics = [&](const std::string& event, const core::Json& props) {
    note("capture " + event + " " + props.value("surface", ""));
    throw std::runtime_error("offline");
  };
  s.prune_checkpoints = [&]() -> PruneOutcome {
    prune_gate.wait();  // start-up must not wait for this
    note("prune");
    prune_done.set_value();
    throw NamedError("OperationalError", "disk I/O error");
  };
  s.restore_account_session = [&] {
    note("restore");
    throw std::runtime_error("account service unreachable");
  };
  s.warm_up_stores = [&] {
    note("warm");
    throw std::runtime_error("database is locked");
  };

  ::testing::internal::CaptureStdout();
  run_startup(s, io.get_executor(), pool);
  prune_may_finish.set_value();
  prune_done.get_future().wait();
  pool.shutdown();
  std::string out = ::testing::internal::GetCapturedStdout();

  // prune comes last because its callback blocks on the gate, which opens only after run_startup
  // has returned.
  EXPECT_EQ(order, (std::vector<std::string>{"loop", "hydrate", "sentry", "analytics", "capture app_started backend",
                                             "restore", "warm", "prune"}));
  const char* expected_lines[] = {
      "Backend starting up...\n",
      "[hydrate] secrets export failed: no keyring\n",
      "[telemetry] sentry: disabled (no dsn)\n",
      "[telemetry] analytics: enabled\n",
      "[telemetry] app_started capture failed: offline\n",
      "[auth] startup session restore failed (non-fatal): account service unreachable\n",
      "[checkpoint] warm-up failed (non-fatal): database is locked\n",
      "Backend startup complete, event loop reference set\n",
      "[checkpoint_prune] failed: OperationalError: disk I/O error\n",
  };
  // Each expected line must be found at or after the previous match. Other output may sit between
  // the lines, but their order is fixed, so the prune failure comes after the completion line.
  std::size_t at = 0;
  for (const char* line : expected_lines) {
    auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found;
  }
}

TEST(Startup, MissingSubsystemsLogOnlyTheHostLines) {
  boost::asio::io_context io;
  core::WorkerPool pool;
  ::testing::internal::CaptureStdout();
  // Default-constructed services have no callbacks, so start-up skips every optional step and
  // shutdown prints nothing at all.
  run_startup(LifecycleServices{}, io.get_executor(), pool);
  run_shutdown(LifecycleServices{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Backend starting up...\nBackend startup complete, event loop reference set\n");
}

TEST(AppStarted, PropertiesFallBackWhenUnset) {
  auto saved_version = core::Env::raw("CORVANTIS_APP_VERSION");
  auto saved_env = core::Env::raw("CORVANTIS_ENV");
  // An empty CORVANTIS_APP_VERSION and an unset CORVANTIS_ENV both fall back, to dev and
  // production respectively.
  core::Env::set("CORVANTIS_APP_VERSION", "");
  core::Env::unset("CORVANTIS_ENV");
  auto props = app_started_properties();
  EXPECT_EQ(props["surface"], "backend");
  EXPECT_EQ(props["app_version"], "dev");
  EXPECT_EQ(props["env"], "production");
  // os only has to contain a hyphen, which leaves its exact text to the platform.
  EXPECT_NE(props["os"].get<std::string>().find('-'), std::string::npos);
  core::Env::set("CORVANTIS_APP_VERSION", "1.2.3");
  core::Env::set("CORVANTIS_ENV", "staging");
  props = app_started_properties();
  EXPECT_EQ(props["app_version"], "1.2.3");
  EXPECT_EQ(props["env"], "staging");
  // Each variable is restored to its saved value, or removed if it had none, so later tests see
  // the environment unchanged.
  saved_version ? core::Env::set("CORVANTIS_APP_VERSION", *saved_version) : core::Env::unset("CORVANTIS_APP_VERSION");
  saved_env ? core::Env::set("CORVANTIS_ENV", *saved_env) : core::Env::unset("CORVANTIS_ENV");
}

TEST(ListenAddress, DefaultsAndPortValidation) {
  auto saved_host = core::Env::raw("CORVANTIS_BACKEND_HOST");
  auto saved_port = core::Env::raw("CORVANTIS_BACKEND_PORT");
  core::Env::unset("CORVANTIS_BACKEND_HOST");
  core::Env::set("CORVANTIS_BACKEND_PORT", "");
  auto address = listen_address_from_env();
  EXPECT_EQ(address.host, "127.0.0.1");
  EXPECT_EQ(address.port, 8005);

  // Surrounding spaces are trimmed and 0 through 65535 are accepted. Fractions, signs, hex,
  // trailing letters and 65536 all throw std::invalid_argument.
  struct Case {
    const char* value;
    int port;  // -1: refused
  } cases[] = {{"9000", 9000}, {" 9001 ", 9001}, {"0", 0}, {"65535", 65535}, {"abc", -1},
               {"80.5", -1},   {"-1", -1},       {"65536", -1}, {"0x50", -1}, {"12ab", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    core::Env::set("CORVANTIS_BACKEND_PORT", c.value);
    if (c.port < 0) {
      EXPECT_THROW(listen_address_from_env(), std::invalid_argument);
    } else {
      EXPECT_EQ(listen_address_from_env().port, c.port);
    }
  }
  saved_host ? core::Env::set("CORVANTIS_BACKEND_HOST", *saved_host) : core::Env::unset("CORVANTIS_BACKEND_HOST");
  saved_port ? core::Env::set("CORVANTIS_BACKEND_PORT", *saved_port) : core::Env::unset("CORVANTIS_BACKEND_PORT");
}

}  // namespace
}  // namespace corvantis::app
