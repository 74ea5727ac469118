// run_shell and interrupt_shell in the chat thread's terminal: a real PTYManager with real bash
// sessions bound to thread "thread-1".
#include <stop_token>

#include "agent/tools/shell_test_fixture.h"
#include "core/scoped_env.h"
#include "corvantis/terminal/pty_manager.h"

namespace corvantis::agent::shell_testing {
namespace {

// Each test gets a fresh bash session in a real PTYManager, bound to "thread-1". SetUp builds the
// tools with the terminal options, so the fixture's call() finds tools_ non-empty and never falls
// back to the plain child-process options.
class ShellTerminalTest : public ShellToolsTest {
 protected:
  // CI is set before create_session because the session's shell takes its environment when it
  // starts. The first test checks this through the "ci=terminal" output.
  void SetUp() override {
    // The terminal keeps the backend's own CI value (a child-process run would say 1), whatever the
    // machine running the tests has.
    env_.set("CI", "terminal");
    auto id = ptys_.create_session("Terminal", "/bin/bash", root_.path().string());
    // create_session yields an optional id. Asserting here stops the test before *id could be read
    // from an empty optional.
    ASSERT_TRUE(id);
    session_ = *id;
    // build() replaces tools_ wholesale, so every later run() or call() goes through the PTY-aware
    // options.
    build(terminal_options());
  }
  ShellToolsOptions terminal_options() {
    ShellToolsOptions o = options();
    o.pty = &ptys_;
    // Only "thread-1" maps to a session; any other thread id, including "" and nullopt, gets none.
    // The lambda reads session_ through this on every call, so a test that reassigns session_
    // rebinds the thread without rebuilding the tools.
    o.bound_session = [this](const std::optional<std::string>& thread) -> std::optional<std::string> {
      if (thread == "thread-1") return session_;
      return std::nullopt;
    };
    return o;
  }

  // This env_ shadows the base fixture's env_ and holds only the CI setting for these tests.
  corvantis::testing::ScopedEnv env_;
  terminal::PTYManager ptys_{[] { return std::string(); }};
  std::string session_;
};

// printf emits "one", an empty line, a spaces-only line and "two"; the two blank lines are
// dropped, so with the CI echo total_lines is 3.
TEST_F(ShellTerminalTest, ARunInTheTerminalDropsBlankLinesAndSendsItsEndAsEvents) {
  Json r = run("printf 'one\\n\\n   \\ntwo\\n'; echo \"ci=$CI\"");
  EXPECT_EQ(r["tail"], "one\ntwo\nci=terminal");  // the terminal's environment, not the child-process one
  EXPECT_EQ(r["total_lines"], 3);
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["pty_session_id"], session_);
  EXPECT_EQ(r["thread_id"], "thread-1");
  EXPECT_EQ(logged(), (std::vector<std::string>{"one", "two", "ci=terminal"}));
  const std::string log = core::read_file(r["log_path"].get<std::string>());
  EXPECT_NE(log.find("one\n"), std::string::npos);
  EXPECT_EQ(log.back(), '\n');

  // seq 700 then false: the exit code comes from false (1), and tail_lines 3 keeps only 698..700,
  // so truncated is true.
  r = run("seq 700; false", Json{{"tail_lines", 3}});
  EXPECT_EQ(r["exit_code"], 1);
  EXPECT_EQ(r["tail"], "698\n699\n700");
  EXPECT_EQ(r["total_lines"], 700);
  EXPECT_EQ(r["truncated"], true);
  const std::vector<std::string> texts = logged();
  // Three events from the first run plus the second run's capped share. The capped share starts at
  // 700 - 500 + 1 = 201, which is why texts[3] is "201".
  ASSERT_EQ(texts.size(), 3u + kTerminalLogEventLines);  // at most the last 500 lines
  EXPECT_EQ(texts[3], "201");
  EXPECT_EQ(texts.back(), "700");
}

TEST_F(ShellTerminalTest, TheTimeoutIsWholeSeconds) {
  // 2.9 s goes to the terminal as 2: a command of 2.5 s times out.
  Json r = run("sleep 2.5; echo finished", Json{{"timeout_s", 2.9}});
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_EQ(r["exit_code"], -1);
  EXPECT_EQ(r["pty_session_id"], session_);
  // The next command lands in the shell again.
  EXPECT_EQ(run("echo again")["tail"], "again");
}

// Each case ends its own new session in a different way. The run then must report the matching
// reason, fall back to a child process (CI=1) and leave pty_session_id out.
TEST_F(ShellTerminalTest, AnEndedSessionFallsBackToAChildProcess) {
  struct Case {
    std::function<void(terminal::PTYManager&, const std::string&)> end;
    std::string reason;
  };
  const Case cases[] = {
      {[](terminal::PTYManager& ptys, const std::string& id) { ptys.terminate_session(id); }, "Session not found"},
      {[](terminal::PTYManager& ptys, const std::string& id) {
         ptys.write_to_session(id, "exit\r");
         // Waits until bash has really exited so the run sees an inactive session rather than
         // racing the exit.
         ASSERT_TRUE(eventually([&] { return !ptys.get_session(id)->active(); }));
       },
       "Session not active or process not alive"},
  };
  for (const Case& c : cases) {
    session_ = *ptys_.create_session("Terminal", "/bin/bash", root_.path().string());
    c.end(ptys_, session_);
    {
      // Events from ending the session are cleared so that logged() holds only this run's fallback
      // notice and output.
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    Json r = run("echo \"ci=$CI\"");
    EXPECT_EQ(r["tail"], "ci=1") << c.reason;
    EXPECT_FALSE(r.contains("pty_session_id")) << c.reason;
    EXPECT_EQ(logged(), (std::vector<std::string>{"[pty exec failed, falling back: " + c.reason + "]", "ci=1"}));
  }
}

TEST_F(ShellTerminalTest, TheTurnsStopInterruptsTheTerminalCommand) {
  std::stop_source stop;
  ctx_.stop = stop.get_token();
  Json result;
  // The echo of the typed line shows af''ter; only a run of the echo prints after.
  std::thread call_thread([&] { result = run("sleep 100; echo af''ter", Json{{"timeout_s", 600}}); });
  // Waiting for "executing" and then 300 ms makes the stop land while sleep runs, not while the
  // line is still being typed.
  ASSERT_TRUE(eventually([&] {
    auto status = ptys_.get_session_status(session_);
    return status && status->execution_state == "executing";
  }));
  std::this_thread::sleep_for(300ms);  // let the command itself start
  const auto stopped = std::chrono::steady_clock::now();
  // The stop must end the call long before the 600 s timeout_s, and the tail must not contain
  // "after".
  stop.request_stop();
  call_thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 30s);  // far below the 300 s idle limit
  EXPECT_EQ(result["tail"].get<std::string>().find("after"), std::string::npos);
  EXPECT_EQ(result["pty_session_id"], session_);
  // The shell is back at its prompt for the next command.
  ctx_.stop = {};
  EXPECT_EQ(run("echo again")["tail"], "again");
}

// Both runs target the same bound session from two threads. Each must still get only its own
// output in its tail.
TEST_F(ShellTerminalTest, ASecondCommandWaitsForTheFirst) {
  Json first, second;
  std::thread a([&] { first = run("sleep 1; echo first"); });
  std::thread b([&] { second = run("echo second"); });
  a.join();
  b.join();
  EXPECT_EQ(first["tail"], "first");
  EXPECT_EQ(second["tail"], "second");
  EXPECT_EQ(first["pty_session_id"], session_);
  EXPECT_EQ(second["pty_session_id"], session_);
}

TEST_F(ShellTerminalTest, BackgroundJobsRunOutsideTheTerminal) {
  // A background run returns a job_id at once; tail_job is polled until the job is no longer
  // alive. CI=1 shows it ran as a child process, not in the terminal.
  Json r = run("echo \"ci=$CI\"", Json{{"background", true}});
  const std::string id = r["job_id"];
  ASSERT_TRUE(eventually([&] { return call("tail_job", Json{{"job_id", id}})["alive"] == false; }));
  EXPECT_EQ(call("tail_job", Json{{"job_id", id}})["tail"], "ci=1");
}

TEST_F(ShellTerminalTest, InterruptShell) {
  // Bound thread: sent with the session id. Unbound ("other" or ""): refused. Terminated session:
  // a distinct reason.
  EXPECT_EQ(call("interrupt_shell", Json::object()), (Json{{"sent", true}, {"session_id", session_}}));
  ctx_.thread_id = "other";
  EXPECT_EQ(call("interrupt_shell", Json::object()),
            (Json{{"sent", false}, {"reason", "no PTY session bound to this thread"}}));
  ctx_.thread_id = "";
  EXPECT_EQ(call("interrupt_shell", Json::object()),
            (Json{{"sent", false}, {"reason", "no PTY session bound to this thread"}}));
  ctx_.thread_id = "thread-1";
  ptys_.terminate_session(session_);
  EXPECT_EQ(call("interrupt_shell", Json::object()), (Json{{"sent", false}, {"reason", "session not found or inactive"}}));
}

TEST_F(ShellTerminalTest, ACallOutsideAThreadRunsAsAChildProcess) {
  // An empty thread id gets no bound session, so the run uses a child process and reports no
  // pty_session_id.
  ctx_.thread_id = "";
  Json r = run("echo \"ci=$CI\"");
  EXPECT_EQ(r["tail"], "ci=1");
  EXPECT_FALSE(r.contains("pty_session_id"));
}

}  // namespace
}  // namespace corvantis::agent::shell_testing
