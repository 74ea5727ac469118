/*
 * Exercises the streaming side of Process: a child is started from ProcessOptions, its standard
 * output is pulled line by line with read_line, its standard error is gathered apart with
 * drain_stderr, and wait reaps it into a ProcessResult with exit code, signal and timed_out flag.
 * The tests cover line splitting and max_line pieces, kill with and without a grace period from
 * the same or another thread, the deadline, the destructor, children left in the caller's process
 * group, and calls made in the wrong state. Most children are sh scripts built by the sh helper.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/process_helpers.h"
#include "corvantis/core/process.h"

namespace corvantis::core {
namespace {

using namespace std::chrono_literals;

// The default time limit only keeps a fault from hanging the run.
ProcessOptions sh(const std::string& script, std::chrono::milliseconds timeout = 120s) {
  ProcessOptions options;
  // Running the script through sh -c lets each test chain commands, redirect streams and use shell
  // builtins such as trap and wait.
  options.argv = {"sh", "-c", script};
  options.timeout = timeout;
  return options;
}

TEST(ProcessTest, ReadsLinesAndTheLastUnterminatedOne) {
  Process p;
  // The output holds a line ended by \r\n, one ended by \n, an empty line and a last line with no
  // end; read_line strips both kinds of line end, returns the empty line as "" and still delivers
  // the unterminated tail before reporting end of stream.
  ASSERT_TRUE(p.start(sh("printf 'one\\r\\ntwo\\n\\nlast'")));
  EXPECT_EQ(p.read_line(), "one");
  EXPECT_EQ(p.read_line(), "two");
  EXPECT_EQ(p.read_line(), "");
  EXPECT_EQ(p.read_line(), "last");
  // Once the stream is exhausted, read_line keeps returning nullopt instead of blocking or
  // failing.
  EXPECT_EQ(p.read_line(), std::nullopt);
  EXPECT_EQ(p.read_line(), std::nullopt);
  ProcessResult r = p.wait();
  EXPECT_EQ(r.exit_code, 0);
  // Output already consumed through read_line does not show up again in the result's out.
  EXPECT_EQ(r.out, "");
}

// Long lines come out in pieces of at most max_line bytes, also when a whole long line with its end
// is already buffered (the child wrote everything before the first read), and whatever the order of
// arrival; a line of exactly max_line bytes stays whole, also before "\r\n".
TEST(ProcessTest, LongLinesComeOutInPieces) {
  for (bool buffered_first : {true, false}) {
    SCOPED_TRACE(buffered_first ? "buffered first" : "read as it comes");
    // With max_line 10, the 25 zeros of the first line come out as 10, 10 and 5; the second script
    // writes 15 zeros, pauses, then writes 10 more, so the same 25-byte line arrives in two chunks
    // that straddle a piece boundary.
    ProcessOptions options = sh(buffered_first ? "printf '%025d\\n0123456789\\r\\nend'"
                                               : "printf '%015d' 0; sleep 0.2; printf '%010d\\n0123456789\\r\\nend' 0");
    options.max_line = 10;
    Process p;
    ASSERT_TRUE(p.start(options));
    // Sleeping first lets the child finish writing, so all of its output sits in the pipe before
    // the first read.
    if (buffered_first) std::this_thread::sleep_for(300ms);
    std::vector<std::string> lines;
    while (auto line = p.read_line()) lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"0000000000", "0000000000", "00000", "0123456789", "end"}));
    EXPECT_EQ(p.wait().exit_code, 0);
  }
}

TEST(ProcessTest, LinesArriveWhileTheChildRuns) {
  Process p;
  // exec replaces the shell with sleep, so the child being read is the sleeping process itself and
  // it never ends on its own.
  ASSERT_TRUE(p.start(sh("echo ready; exec sleep 300")));
  EXPECT_EQ(p.read_line(), "ready");  // before the child ends, not at its end
  p.kill();
  ProcessResult r = p.wait();
  // A kill asked for by the caller is reported as SIGKILL without timed_out, which only the
  // deadline sets.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessTest, StandardErrorIsCollectedSeparately) {
  Process p;
  // The 200000 bytes on standard error are more than a default Linux pipe buffer of 64 KiB holds,
  // so the child reaches "echo o2" only while standard error is drained alongside the reads; the
  // expected size is those bytes plus the 3 of "e1\n".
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
  // The shell backgrounds a sleep, prints its pid and waits for it, so the grandchild shares the
  // child's process group and keeps the output pipe open.
  ASSERT_TRUE(p.start(sh("sleep 300 & echo $!; wait")));
  auto line = p.read_line();
  ASSERT_TRUE(line);
  const pid_t grandchild = std::stoi(*line);
  // The killer thread fires while the main thread is blocked in read_line; the read must then
  // return nullopt instead of hanging on a pipe the grandchild would otherwise hold open.
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    p.kill();
  });
  EXPECT_EQ(p.read_line(), std::nullopt);
  killer.join();
  EXPECT_EQ(p.wait().signal, SIGKILL);
  // process_ends confirms that the grandchild is gone too, so the kill reached the whole group and
  // not just the shell.
  EXPECT_TRUE(testing::process_ends(grandchild));
}

TEST(ProcessTest, KillWithGraceTerminatesThenKills) {
  Process polite;
  // exec sleep leaves TERM at its default action, so the first signal of the graceful kill ends
  // the child.
  ASSERT_TRUE(polite.start(sh("exec sleep 300")));
  polite.kill(60s);  // returns as soon as the child is gone
  EXPECT_EQ(polite.wait().signal, SIGTERM);

  Process stubborn;
  // The trap makes the shell ignore TERM, and reading "armed" first ensures the trap is in place;
  // once the 200ms grace runs out, kill falls back to SIGKILL.
  ASSERT_TRUE(stubborn.start(sh("trap '' TERM; echo armed; while :; do sleep 1; done")));
  ASSERT_EQ(stubborn.read_line(), "armed");
  stubborn.kill(200ms);
  EXPECT_EQ(stubborn.wait().signal, SIGKILL);
}

TEST(ProcessTest, DeadlineEndsTheStream) {
  Process p;
  // The 200ms is the timeout argument of sh; when the deadline kills the child, read_line returns
  // nullopt and wait reports both timed_out and SIGKILL.
  ASSERT_TRUE(p.start(sh("exec sleep 300", 200ms)));
  EXPECT_EQ(p.read_line(), std::nullopt);
  ProcessResult r = p.wait();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessTest, WaitWithUnreadOutputDoesNotBlock) {
  Process p;
  // 5000000 bytes far exceed what a pipe holds, so the child would block on writing unless wait
  // keeps reading the output nobody read; exit 4 shows that the real status still comes through.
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
    // The pid is saved before p goes out of scope, so the test can check afterwards that the
    // destructor ended the child.
    pid = p.pid();
  }
  EXPECT_TRUE(testing::process_ends(pid));
}

TEST(ProcessTest, AChildInTheCallersGroupIsStillKilledAndTimedOut) {
  ProcessOptions stay = sh("exec sleep 300");
  // With own_group false the child stays in the test's own process group, so any signal sent to
  // that whole group would also hit the test; the checks show that kill and the timeout still
  // reach the child.
  stay.own_group = false;
  Process p;
  ASSERT_TRUE(p.start(stay));
  EXPECT_EQ(::getpgid(p.pid()), ::getpgrp());
  p.kill();
  EXPECT_EQ(p.wait().signal, SIGKILL);

  ProcessOptions limited = sh("exec sleep 300", 200ms);
  limited.own_group = false;
  // run_process takes the same options and enforces the timeout itself, with no Process object in
  // the test.
  ProcessResult r = run_process(limited);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessTest, MisuseIsReported) {
  Process never;
  // A Process that was never started reads nothing, reports started false from wait and treats
  // kill as a no-op.
  EXPECT_EQ(never.read_line(), std::nullopt);
  EXPECT_FALSE(never.wait().started);
  never.kill();  // no-op

  Process p;
  ASSERT_TRUE(p.start(sh("true")));
  // A second start on a Process that is already running is refused with false, and the first child
  // is still reaped normally.
  EXPECT_FALSE(p.start(sh("true")));
  EXPECT_EQ(p.wait().exit_code, 0);
  p.kill();  // after reaping: no-op
}

}  // namespace
}  // namespace corvantis::core
