/*
 * Tests run_process, the one-shot call that starts a child from ProcessOptions, feeds it
 * stdin_data, collects its standard output and error, and returns a ProcessResult without
 * throwing. command builds options from an argv with a generous timeout, and sh_command wraps a
 * shell script. The cases cover exit codes and signals, start failures reported in error, large
 * streams in both directions, time limits, explicit or inherited environments, lookup on the
 * child's PATH, what the child inherits in descriptors and signal state, and which.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"
#include "fakes/test_support.h"

namespace corvantis::core {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The time limit only keeps a fault from hanging the run.
ProcessOptions command(std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.timeout = 120s;
  return options;
}

ProcessOptions sh_command(const std::string& script) { return command({"sh", "-c", script}); }

TEST(RunProcessTest, CapturesStreamsAndExitCode) {
  ProcessResult r = run_process(sh_command("echo out; echo err >&2; printf tail; exit 3"));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timed_out);
  // printf tail writes no newline, and out keeps the bytes exactly as written.
  EXPECT_EQ(r.out, "out\ntail");
  EXPECT_EQ(r.err, "err\n");

  ProcessOptions merged = sh_command("echo a; echo b >&2; echo c");
  // merge_stderr sends standard error into out in the order it was written and leaves err empty.
  merged.merge_stderr = true;
  r = run_process(merged);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");
}

TEST(RunProcessTest, ReportsDeathBySignal) {
  // The shell signals itself, so there is no exit code: exit_code is -1 and signal holds SIGTERM.
  ProcessResult r = run_process(sh_command("kill -TERM $$"));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(RunProcessTest, FailureToStartIsAResultNotAnException) {
  ProcessResult r = run_process(command({"corvantis-no-such-program"}));
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exit_code, -1);
  // The error text names the cause and quotes the program as it was given.
  EXPECT_EQ(r.error, "No such file or directory: 'corvantis-no-such-program'");

  testing::TempDir dir;
  ProcessOptions in_gone_dir = command({"pwd"});
  // A missing working directory is also a start failure, and the message names the path.
  in_gone_dir.cwd = dir / "gone";
  r = run_process(in_gone_dir);
  EXPECT_FALSE(r.started);
  EXPECT_THAT(r.error, HasSubstr((dir / "gone").string()));

  // The file has a shebang line but no execute permission.
  testing::write_text(dir / "not-executable", "#!/bin/sh\n");
  r = run_process(command({(dir / "not-executable").string()}));
  EXPECT_FALSE(r.started);
  EXPECT_THAT(r.error, HasSubstr("Permission denied"));

  // ProcessOptions with nothing set also fail to start, as a result and not a throw.
  EXPECT_FALSE(run_process(ProcessOptions()).started);
}

TEST(RunProcessTest, LargeInputAndOutputDoNotDeadlock) {
  std::string input;
  // The numbers 0 to 199999 with newlines come to 1288890 bytes, far more than a pipe holds, so
  // writing the input and reading the output have to interleave.
  for (int i = 0; i < 200000; ++i) input += std::to_string(i) + "\n";
  ProcessOptions cat = command({"cat"});
  cat.stdin_data = input;
  ProcessResult r = run_process(cat);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, input);

  // Both pipes fill up at once: they must be read together.
  r = run_process(sh_command("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 1000000 /dev/zero"));
  EXPECT_FALSE(r.timed_out);
  // out adds up the 3000000 and 1000000 bytes written on either side of the error stream.
  EXPECT_EQ(r.out.size(), 4000000u);
  EXPECT_EQ(r.err.size(), 2000000u);
}

TEST(RunProcessTest, ChildThatIgnoresItsInputDoesNotBreakTheParent) {
  // Writing to a pipe nobody reads raises SIGPIPE, which would end this test process.
  ProcessOptions ignores = command({"true"});
  // 8 << 20 is 8 MiB, so the parent is still writing when true has already exited.
  ignores.stdin_data = std::string(8 << 20, 'x');
  ProcessResult r = run_process(ignores);
  EXPECT_EQ(r.exit_code, 0);
  ProcessOptions empty_input = command({"cat"});
  // An empty stdin_data that is set must still give cat end of input at once.
  empty_input.stdin_data = std::string();
  r = run_process(empty_input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(RunProcessTest, NoStdinDataMeansEndOfInput) {
  // cat ends even without stdin_data, so the child's standard input reaches end of file instead of
  // waiting for input.
  ProcessResult r = run_process(command({"cat"}));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcessTest, TimeLimitKillsTheChild) {
  ProcessOptions slow = sh_command("echo started; exec sleep 300");
  slow.timeout = 300ms;
  ProcessResult r = run_process(slow);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  // A child that ran out of time reports timed_out, SIGKILL and exit_code -1.
  EXPECT_EQ(r.exit_code, -1);
}

TEST(RunProcessTest, EnvironmentIsExplicitOrTheCurrentOne) {
  ProcessOptions explicit_env = command({"/usr/bin/env"});
  // An explicit env replaces the whole environment, so env prints only ONLY=1.
  explicit_env.env = std::vector<std::string>{"ONLY=1"};
  ProcessResult r = run_process(explicit_env);
  EXPECT_EQ(r.out, "ONLY=1\n");

  // Without env the child inherits the current environment, including a variable set after
  // start-up through Env by ScopedEnv.
  testing::ScopedEnv env;
  env.set("CORVANTIS_TEST_CHILD_VAR", "set through Env");
  r = run_process(command({"/usr/bin/env"}));
  EXPECT_THAT(split(r.out, '\n'), Contains("CORVANTIS_TEST_CHILD_VAR=set through Env"));
}

TEST(RunProcessTest, ProgramIsFoundOnTheChildsPath) {
  testing::TempDir dir;
  testing::write_text(dir / "bin/corvantis-tool", "#!/bin/sh\necho tool ran in \"$PWD\"\n");
  std::filesystem::permissions(dir / "bin/corvantis-tool", std::filesystem::perms::owner_all);
  ProcessOptions tool = command({"corvantis-tool"});
  // PATH starts with a missing directory to show that lookup goes on to later entries; the script
  // prints $PWD to confirm that cwd was applied.
  tool.env = std::vector<std::string>{"PATH=/nonexistent:" + (dir / "bin").string()};
  tool.cwd = dir.path();
  ProcessResult r = run_process(tool);
  EXPECT_EQ(r.out, "tool ran in " + dir.path().string() + "\n");

  ProcessOptions no_path = sh_command("true");
  // With no usable PATH in the child's environment even sh is not found, so the start fails.
  no_path.env = std::vector<std::string>{"PATH=/nonexistent"};
  r = run_process(no_path);
  EXPECT_FALSE(r.started);
}

TEST(RunProcessTest, ChildGetsNoStrayDescriptorsAndDefaultSignals) {
  // Deliberately without close-on-exec, and far from the low numbers the shell opens itself.
  int null_fd = ::open("/dev/null", O_RDONLY);
  // F_DUPFD returns the lowest free descriptor at or above 100, without FD_CLOEXEC, so it stays
  // open across exec unless run_process closes it.
  int stray = ::fcntl(null_fd, F_DUPFD, 100);
  ::close(null_fd);
  ASSERT_GE(stray, 100);
  // Ignored signals and the blocked mask survive exec, so the test ignores SIGPIPE and blocks
  // SIGUSR1 in itself to check that run_process resets both in the child.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // The shell lists its own open descriptors through /proc/$$/fd.
  ProcessResult fds = run_process(sh_command("for f in /proc/$$/fd/*; do echo ${f##*/}; done"));
  // grep prints the child's SigBlk and SigIgn lines from /proc/self/status, each a hex bitmap
  // after a tab.
  ProcessResult status = run_process(command({"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}));

  // The old mask and SIGPIPE disposition are restored right after the two runs and before any
  // check.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(stray);
  EXPECT_THAT(split(fds.out, '\n'), Not(Contains(std::to_string(stray))));
  // Standard signals 1-31 only: the C library keeps its internal real-time signals ignored.
  auto lines = split(status.out, '\n');
  // The two mask lines plus the empty piece after the final newline make three.
  ASSERT_EQ(lines.size(), 3u) << status.out;
  for (const std::string& line : {lines[0], lines[1]})
    EXPECT_EQ(std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7FFFFFFFULL, 0u) << line;
}

TEST(WhichTest, FindsExecutablesOnPath) {
  // which resolves a bare name through PATH to an absolute path, returns nullopt when nothing is
  // found, and returns a path with a slash as it was given.
  auto found = which("sh");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_absolute());
  EXPECT_EQ(which("corvantis-no-such-program"), std::nullopt);
  EXPECT_EQ(which("/bin/sh"), std::filesystem::path("/bin/sh"));

  testing::ScopedEnv env;
  // ScopedEnv puts PATH back when the test ends.
  env.set("PATH", "/nonexistent");
  EXPECT_EQ(which("sh"), std::nullopt);
}

}  // namespace
}  // namespace corvantis::core
