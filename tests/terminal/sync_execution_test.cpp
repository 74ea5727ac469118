// Synchronous execution in real bash and zsh sessions, and the separate-process path through
// stand-in programs named like PowerShell and cmd.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "corvantis/core/env.h"
#include "corvantis/terminal/pty_session.h"
#include "terminal/terminal_fixture.h"

namespace corvantis::terminal {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The lambda captures the raw pointer, so any collector passed in must outlive the session; with a
// null pointer the output is dropped.
std::unique_ptr<PTYSession> started(const std::string& shell, OutputCollector* output = nullptr) {
  auto session = std::make_unique<PTYSession>("sid-x", shell, std::nullopt, "Terminal", [] { return std::string(); });
  EXPECT_TRUE(session->start([output](const std::string& chunk) {
    if (output) output->append(chunk);
  }));
  return session;
}

// home is built before SetUp runs, so the session starts in the temporary home. session is
// declared after home, so it is destroyed first.
class ShellExecution : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { session = started(GetParam()); }
  TempHome home;
  std::unique_ptr<PTYSession> session;
};

// Test names use the file name ("bash", "zsh"), because a full path with "/" is not a valid
// parameter name in gtest.
INSTANTIATE_TEST_SUITE_P(Shells, ShellExecution, ::testing::Values("/bin/bash", "/usr/bin/zsh"),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

// All cases run one after another in the same session, so exact outputs also show that nothing
// from the previous wrapper, marker or prompt leaks into the next one.
TEST_P(ShellExecution, OutputIsExactlyWhatTheCommandPrinted) {
  struct Case {
    const char* command;
    const char* output;
  };
  const Case cases[] = {
      {"echo hello", "hello"},
      {"echo a\necho b", "a\nb"},
      {"echo one \\\n    two", "one two"},
      {"printf 'x\\n\\ny\\n'", "x\n\ny"},
      {"printf %s no-newline", "no-newline"},
      {"true", ""},
      {"printf '\\033[31mred\\033[0m\\n'", "red"},
  };
  for (const auto& c : cases) {
    CommandExecutionResponse r = session->execute_command_sync(c.command, 15);
    EXPECT_EQ(r.status, "completed") << c.command << ": " << r.output;
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_EQ(r.exit_code, 0) << c.command;
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.session_id, "sid-x");
    EXPECT_FALSE(r.error);
  }
  EXPECT_EQ(session->get_execution_status().execution_state, "idle");
}

// Here the directory comes from the marker's pwd: the symlinked path is reported as typed, not
// resolved, and "cd -" does return to /tmp, unlike the tracking of typed lines, which ignores "cd
// -".
TEST_P(ShellExecution, ExitCodeAndDirectoryAsTheShellReportsThem) {
  fs::create_directories(home.path() / "real");
  fs::create_directory_symlink(home.path() / "real", home.path() / "link");
  CommandExecutionResponse r = session->execute_command_sync("(exit 3)", 15);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.exit_code, 3);
  r = session->execute_command_sync("cd /tmp", 15);
  EXPECT_EQ(r.cwd, "/tmp");
  EXPECT_EQ(session->cwd(), "/tmp");
  r = session->execute_command_sync("cd " + (home.path() / "link").string(), 15);
  EXPECT_EQ(r.cwd, (home.path() / "link").string());
  r = session->execute_command_sync("cd -", 15);
  EXPECT_EQ(r.cwd, "/tmp");
}

// On timeout the exit code is -1 and output is the raw capture, still holding the typed wrapper,
// after at least 2,000 ms. The next execution completes with clean output, so the sleeping command
// does not block or pollute it.
TEST_P(ShellExecution, TimeoutReturnsTheRawCaptureAndTheShellRecovers) {
  CommandExecutionResponse r = session->execute_command_sync("echo started; sleep 60", 2);
  EXPECT_EQ(r.status, "timeout");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.error, "Command timed out after 2 seconds");
  EXPECT_NE(r.output.find("__CV_DONE_"), std::string::npos);  // raw: the typed wrapper is in it
  EXPECT_GE(r.execution_time_ms, 2000);
  r = session->execute_command_sync("echo after", 15);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.output, "after");
}

// Two threads execute on one session at once, yet each gets exactly its own output, so executions
// on a session do not interleave.
TEST_P(ShellExecution, ConcurrentExecutionsRunOneAfterTheOther) {
  auto first = std::async(std::launch::async, [&] { return session->execute_command_sync("sleep 0.3; echo first", 20); });
  auto second = std::async(std::launch::async, [&] { return session->execute_command_sync("echo second", 20); });
  CommandExecutionResponse a = first.get(), b = second.get();
  EXPECT_EQ(a.status, "completed");
  EXPECT_EQ(a.output, "first");
  EXPECT_EQ(b.status, "completed");
  EXPECT_EQ(b.output, "second");
}

// yes floods the capture for the whole timeout; the output returned is at most 9u << 20 =
// 9,437,184 bytes, and the next command still gets exactly "calm".
TEST_P(ShellExecution, FloodForTheWholeTimeoutEndsCleanly) {
  CommandExecutionResponse r = session->execute_command_sync("yes flood-line", 2);
  EXPECT_EQ(r.status, "timeout");
  EXPECT_NE(r.output.find("flood-line"), std::string::npos);
  EXPECT_LE(r.output.size(), 9u << 20);  // bounded: the middle of a long capture is left out
  r = session->execute_command_sync("echo calm", 15);
  EXPECT_EQ(r.output, "calm");
}

class ExecutionTest : public ::testing::Test {
 protected:
  TempHome home;
};

// With a zero timeout the wait still happens once before the timeout is reported, and the message
// names 0 seconds.
TEST_F(ExecutionTest, ZeroTimeoutEndsAfterTheFirstWait) {
  auto session = started("/bin/bash");
  CommandExecutionResponse r = session->execute_command_sync("sleep 5", 0);
  EXPECT_EQ(r.status, "timeout");
  EXPECT_EQ(r.error, "Command timed out after 0 seconds");
}

// An elapsed time between 10 s and 20 s shows that the idle limit ended the wait; the message
// still names the requested 20 seconds.
TEST_F(ExecutionTest, SilenceLongerThanTheIdleLimitEndsTheWait) {
  auto session = started("/bin/bash");
  // Timeout 20 gives an idle limit of 10 seconds: the wait ends on the silence, not the deadline.
  CommandExecutionResponse r = session->execute_command_sync("echo begun; sleep 60", 20);
  EXPECT_EQ(r.status, "timeout");
  EXPECT_EQ(r.error, "Command timed out after 20 seconds");
  EXPECT_GE(r.execution_time_ms, 10000);
  EXPECT_LT(r.execution_time_ms, 20000);
}

// After the shell has exited, execution is refused at once: zero time and no output.
TEST_F(ExecutionTest, EndedShellIsRefusedAtOnce) {
  OutputCollector output;
  auto session = started("/bin/bash", &output);
  session->write("exit\r");
  ASSERT_TRUE(output.wait_for("ended]"));
  CommandExecutionResponse r = session->execute_command_sync("echo x", 10);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error, "Session not active or process not alive");
  EXPECT_EQ(r.execution_time_ms, 0);
  EXPECT_EQ(r.output, "");
}

// While the execution runs on another thread, the status shows it as executing, with its command.
// terminate() must release the waiting call within 30 s with a specific error and leave the state
// idle.
TEST_F(ExecutionTest, TerminatingDuringAnExecutionEndsItCleanly) {
  auto session = started("/bin/bash");
  auto running = std::async(std::launch::async, [&] { return session->execute_command_sync("sleep 60", 60); });
  ASSERT_TRUE(eventually([&] { return session->get_execution_status().is_sync_execution; }));
  ExecutionStatus status = session->get_execution_status();
  EXPECT_EQ(status.execution_state, "executing");
  EXPECT_EQ(status.current_command, "sleep 60");
  session->terminate();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  CommandExecutionResponse r = running.get();
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error, "Session ended while the command was running");
  EXPECT_EQ(session->get_execution_status().execution_state, "idle");
}

// For both shells, an execution issued straight after start must complete and leave the session
// active.
TEST_F(ExecutionTest, FirstExecutionRightAfterStartDoesNotKillTheShell) {
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh"}) {
    auto session = started(shell);
    CommandExecutionResponse r = session->execute_command_sync("echo first", 15);
    EXPECT_EQ(r.status, "completed") << shell;
    EXPECT_EQ(r.output, "first") << shell;
    EXPECT_TRUE(session->active()) << shell;
  }
}

// Stand-ins for PowerShell and cmd: run interactively they wait; given a command they run its inner
// part with bash in the working directory and print the directory marker as the real shells would.
class SeparateProcessTest : public ::testing::Test {
 protected:
  // Each script needs its marker argument in the right place (-Command third for pwsh, /C first
  // for cmd.exe). It strips the prefix and suffix that powershell_script and cmd_script add, runs
  // the inner command with bash and prints "__CV_CWD__:" with its directory. bin is put first on
  // PATH so the session finds these scripts.
  void SetUp() override {
    bin = home.path() / "bin";
    fs::create_directories(bin);
    write_script(bin / "pwsh",
                 "if [ \"$3\" != -Command ]; then exec cat; fi\n"
                 "inner=${4#'& { '}; inner=${inner%%' }; $_cv_ok'*}\n"
                 "bash -c \"$inner\"'; rc=$?; echo \"__CV_CWD__:$PWD\"; exit $rc'\n");
    write_script(bin / "cmd.exe",
                 "if [ \"$1\" != /C ]; then exec cat; fi\n"
                 "inner=${2#'( '}; inner=${inner%%' ) & echo'*}\n"
                 "bash -c \"$inner\"'; rc=$?; echo \"__CV_CWD__:$PWD\"; exit $rc'\n");
    // PATH is saved with a fallback and restored in TearDown, so later tests see the original
    // search path.
    saved_path = core::Env::raw("PATH").value_or("/usr/bin:/bin");
    core::Env::set("PATH", bin.string() + ":" + saved_path);
  }
  void TearDown() override { core::Env::set("PATH", saved_path); }
  TempHome home;
  fs::path bin;
  std::string saved_path;
};

// Output joins stdout and stderr ("hi\nwarn"), and the marker's /tmp updates the session's cwd.
// Nothing appears in the terminal output. The next command runs in /tmp and its exit 4 is passed
// through, so the directory carries over between separate processes.
TEST_F(SeparateProcessTest, PowerShellCommandRunsOutsideTheTerminal) {
  OutputCollector output;
  auto session = started("pwsh", &output);
  CommandExecutionResponse r = session->execute_command_sync("echo hi; echo warn >&2; cd /tmp", 15);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.output, "hi\nwarn");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.cwd, "/tmp");
  EXPECT_EQ(session->cwd(), "/tmp");
  EXPECT_EQ(output.text().find("hi"), std::string::npos);  // nothing went through the terminal
  r = session->execute_command_sync("pwd; exit 4", 15);
  EXPECT_EQ(r.output, "/tmp");
  EXPECT_EQ(r.exit_code, 4);
}

// On timeout the separate-process path returns empty output, unlike the raw capture of the
// terminal path. Once cmd.exe is deleted, the error names the program and the state returns to
// idle.
TEST_F(SeparateProcessTest, CmdTimeoutAndMissingProgram) {
  auto session = started("cmd.exe");
  CommandExecutionResponse r = session->execute_command_sync("echo via-cmd", 15);
  EXPECT_EQ(r.output, "via-cmd");
  r = session->execute_command_sync("sleep 30", 1);
  EXPECT_EQ(r.status, "timeout");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.error, "Command timed out after 1 seconds");
  fs::remove(bin / "cmd.exe");
  r = session->execute_command_sync("echo x", 15);
  EXPECT_EQ(r.status, "error");
  EXPECT_NE(r.error.value_or("").find("cmd.exe"), std::string::npos);
  EXPECT_EQ(session->get_execution_status().execution_state, "idle");
}

}  // namespace
}  // namespace corvantis::terminal
