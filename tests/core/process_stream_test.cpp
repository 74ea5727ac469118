#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/process_helpers.h"
#include "corvantis/core/process.h"

namespace corvantis::core {
namespace {

using namespace std::chrono_literals;

// The default time limit only keeps a fault from hanging the run.
ProcessOptions sh(const std::string& script, std::chrono::milliseconds timeout = 120s) {
  ProcessOptions options;
  options.argv = {"sh", "-c", script};
  options.timeout = timeout;
  return options;
}

TEST(ProcessTest, ReadsLinesAndTheLastUnterminatedOne) {
  Process p;
  ASSERT_TRUE(p.start(sh("printf 'one\\r\\ntwo\\n\\nlast'")));
  EXPECT_EQ(p.read_line(), "one");
  EXPECT_EQ(p.read_line(), "two");
  EXPECT_EQ(p.read_line(), "");
  EXPECT_EQ(p.read_line(), "last");
  EXPECT_EQ(p.read_line(), std::nullopt);
  EXPECT_EQ(p.read_line(), std::nullopt);
  ProcessResult r = p.wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(ProcessTest, LinesArriveWhileTheChildRuns) {
  Process p;
  ASSERT_TRUE(p.start(sh("echo ready; exec sleep 300")));
  EXPECT_EQ(p.read_line(), "ready");  // before the child ends, not at its end
  p.kill();
  ProcessResult r = p.wait();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessTest, StandardErrorIsCollectedSeparately) {
  Process p;
  ASSERT_TRUE(p.start(sh("echo e1 >&2; echo o1; head -c 200000 /dev/zero >&2; echo o2")));
  EXPECT_EQ(p.read_line(), "o1");
  EXPECT_EQ(p.read_line(), "o2");
  EXPECT_EQ(p.read_line(), std::nullopt);
  std::string err = p.drain_stderr();
  EXPECT_EQ(err.substr(0, 3), "e1\n");
  EXPECT_EQ(err.size(), 200003u);
  EXPECT_EQ(p.wait().exit_code, 0);
}

TEST(ProcessTest, KillFromAnotherThreadEndsABlockedReadAndTheWholeGroup) {
  Process p;
  ASSERT_TRUE(p.start(sh("sleep 300 & echo $!; wait")));
  auto line = p.read_line();
  ASSERT_TRUE(line);
  const pid_t grandchild = std::stoi(*line);
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    p.kill();
  });
  EXPECT_EQ(p.read_line(), std::nullopt);
  killer.join();
  EXPECT_EQ(p.wait().signal, SIGKILL);
  EXPECT_TRUE(testing::process_ends(grandchild));
}

TEST(ProcessTest, KillWithGraceTerminatesThenKills) {
  Process polite;
  ASSERT_TRUE(polite.start(sh("exec sleep 300")));
  polite.kill(60s);  // returns as soon as the child is gone
  EXPECT_EQ(polite.wait().signal, SIGTERM);

  Process stubborn;
  ASSERT_TRUE(stubborn.start(sh("trap '' TERM; echo armed; while :; do sleep 1; done")));
  ASSERT_EQ(stubborn.read_line(), "armed");
  stubborn.kill(200ms);
  EXPECT_EQ(stubborn.wait().signal, SIGKILL);
}

TEST(ProcessTest, DeadlineEndsTheStream) {
  Process p;
  ASSERT_TRUE(p.start(sh("exec sleep 300", 200ms)));
  EXPECT_EQ(p.read_line(), std::nullopt);
  ProcessResult r = p.wait();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessTest, WaitWithUnreadOutputDoesNotBlock) {
  Process p;
  ASSERT_TRUE(p.start(sh("head -c 5000000 /dev/zero; exit 4")));
  ProcessResult r = p.wait();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 4);
}

TEST(ProcessTest, DestructorEndsARunningChild) {
  pid_t pid;
  {
    Process p;
    ASSERT_TRUE(p.start(sh("exec sleep 300")));
    pid = p.pid();
  }
  EXPECT_TRUE(testing::process_ends(pid));
}

TEST(ProcessTest, MisuseIsReported) {
  Process never;
  EXPECT_EQ(never.read_line(), std::nullopt);
  EXPECT_FALSE(never.wait().started);
  never.kill();  // no-op

  Process p;
  ASSERT_TRUE(p.start(sh("true")));
  EXPECT_FALSE(p.start(sh("true")));
  EXPECT_EQ(p.wait().exit_code, 0);
  p.kill();  // after reaping: no-op
}

}  // namespace
}  // namespace corvantis::core
