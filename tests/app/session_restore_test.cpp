// The start-up step that restores the account session: waited for only a short while, so an account
// service that never answers cannot hold back the first answer; the restore itself goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/io_context.hpp>

#include "corvantis/app/lifecycle.h"

namespace corvantis::app {
namespace {

TEST(SessionRestoreStartup, StartupServesWhileASlowRestoreGoesOn) {
  boost::asio::io_context io;
  core::WorkerPool pool;
  std::promise<void> service_answers;
  std::shared_future<void> answered = service_answers.get_future().share();
  std::atomic<bool> released{false};
  std::promise<void> restore_ended;

  LifecycleServices services;
  services.session_restore_wait = std::chrono::milliseconds(50);
  services.restore_account_session = [&] {
    answered.wait();
    restore_ended.set_value();
    throw std::runtime_error("network error: timed out");
  };
  // Should start-up wait for the restore, this releases it after a long while and the check below fails.
  std::thread watchdog([&] {
    if (answered.wait_for(std::chrono::seconds(60)) == std::future_status::timeout && !released.exchange(true))
      service_answers.set_value();
  });

  ::testing::internal::CaptureStdout();
  run_startup(services, io.get_executor(), pool);
  const bool returned_before_the_service_answered = !released;
  if (!released.exchange(true)) service_answers.set_value();
  ASSERT_EQ(restore_ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  pool.shutdown();
  watchdog.join();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(returned_before_the_service_answered);
  EXPECT_EQ(out,
            "Backend starting up...\n"
            "[auth] startup session restore still running after 50 ms; serving meanwhile\n"
            "Backend startup complete, event loop reference set\n"
            "[auth] startup session restore failed (non-fatal): network error: timed out\n");
}

}  // namespace
}  // namespace corvantis::app
