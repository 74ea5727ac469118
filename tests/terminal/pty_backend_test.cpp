// The POSIX pseudo-terminal under real programs: environment, window size, signals, termination of
// the whole session, the end of output, start failures and concurrent writers.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "corvantis/core/env.h"
#include "corvantis/terminal/pty_backend.h"
#include "terminal/terminal_fixture.h"

namespace corvantis::terminal {
namespace {

using namespace testing;

// Everything the child prints until its output ends (bounded, so a fault cannot hang the test).
std::string read_to_end(PtySession& pty, std::chrono::milliseconds limit = 15s) {
  // The reads run on their own thread so the caller can stop waiting after limit. Output
  // accumulates until read throws PtyClosed, which marks the end of the child's output.
  auto reader = std::async(std::launch::async, [&pty] {
    std::string all;
    try {
      for (;;) all += pty.read(4096);
    } catch (const PtyClosed&) {
    }
    return all;
  });
  if (reader.wait_for(limit) != std::future_status::ready) {
    // Cancels the blocked read before get(), which would otherwise wait for that read to return.
    pty.cancel_read();
    ADD_FAILURE() << "output did not end";
  }
  return reader.get();
}

// Reads until `needle` has arrived.
bool read_until(PtySession& pty, const std::string& needle, std::string* seen = nullptr) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (all.find(needle) == std::string::npos) {
    // Returns false when the deadline passes or when output ends before needle appears. seen is
    // filled only when the loop ends without a timeout.
    if (std::chrono::steady_clock::now() > deadline) return false;
    try {
      all += pty.read(4096);
    } catch (const PtyClosed&) {
      break;
    }
  }
  if (seen) *seen = all;
  return all.find(needle) != std::string::npos;
}

TEST(PtyBackend, ExplicitEnvironmentIsTheWholeEnvironment) {
  auto pty = spawn({"/usr/bin/env"}, std::nullopt, ChildEnvironment{{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}});
  // The terminal turns each newline into CR LF, and only the two given variables appear in the
  // output.
  EXPECT_EQ(read_to_end(*pty), "ONLY=this\r\nPATH=/usr/bin:/bin\r\n");
}

TEST(PtyBackend, WithoutEnvironmentTheServersIsInherited) {
  core::Env::set("CORVANTIS_PTY_PROBE", "inherited value");
  auto pty = spawn({"/bin/sh", "-c", "echo \"[$CORVANTIS_PTY_PROBE]\""});
  // The variable is unset right after spawn, so the child must have copied the environment when it
  // started.
  core::Env::unset("CORVANTIS_PTY_PROBE");
  EXPECT_NE(read_to_end(*pty).find("[inherited value]"), std::string::npos);
}

TEST(PtyBackend, WindowSizeRowsFirst) {
  // {40, 120} gives rows then columns. stty size prints rows first, so "40 120" confirms the
  // order.
  auto pty = spawn({"/bin/sh", "-c", "stty size; read line; stty size"}, std::nullopt, std::nullopt, {40, 120});
  ASSERT_TRUE(read_until(*pty, "40 120"));
  pty->setwinsize(50, 132);
  // After the resize, the newline releases the shell's read so the second stty reports the new
  // size.
  pty->write("\n");
  EXPECT_NE(read_to_end(*pty).find("50 132"), std::string::npos);
  EXPECT_THROW(pty->setwinsize(0, 80), std::invalid_argument);
  EXPECT_THROW(pty->setwinsize(24, 70000), std::invalid_argument);
}

TEST(PtyBackend, WorkingDirectoryAndControllingTerminal) {
  TempHome home;
  // The second argument is the working directory. test -t 0 confirms that stdin is the terminal.
  auto pty = spawn({"/bin/sh", "-c", "pwd; test -t 0 && echo tty-in"}, home.path().string());
  std::string out = read_to_end(*pty);
  EXPECT_NE(out.find(home.path().string() + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tty-in"), std::string::npos) << out;
}

TEST(PtyBackend, KillDeliversTerminateByDefault) {
  auto pty = spawn({"/bin/bash", "-c", "trap 'echo got-term; exit 0' TERM; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(read_until(*pty, "ready"));
  // kill() without arguments must deliver TERM, which the trap answers by printing got-term and
  // exiting.
  pty->kill();
  EXPECT_NE(read_to_end(*pty).find("got-term"), std::string::npos);
  EXPECT_TRUE(pty->wait_exit(5s));
  EXPECT_FALSE(pty->isalive());
}

TEST(PtyBackend, ForcedTerminationLeavesNothingOfTheSessionRunning) {
  // A shell that ignores the polite signals, with a background job in a process group of its own.
  auto pty = spawn({"/bin/bash", "-c",
                    "trap '' HUP TERM; set -m; sleep 300 & echo job=$!; echo ready; while :; do sleep 0.05; done"});
  std::string seen;
  ASSERT_TRUE(read_until(*pty, "ready", &seen));
  auto at = seen.find("job=");
  ASSERT_NE(at, std::string::npos);
  // Parses the job's pid from the text after "job="; stol stops at the CR.
  pid_t job = static_cast<pid_t>(std::stol(seen.substr(at + 4)));
  ASSERT_TRUE(process_running(job));

  // The non-forcing terminate returns false because the shell ignores HUP and TERM. The forcing
  // one must end the shell and, eventually, the job in its own process group.
  EXPECT_FALSE(pty->terminate(false));  // ignored
  EXPECT_TRUE(pty->isalive());
  EXPECT_TRUE(pty->terminate(true));
  EXPECT_FALSE(pty->isalive());
  EXPECT_TRUE(eventually([&] { return !process_running(job); }));
}

TEST(PtyBackend, OutputEndsWhenTheChildExitsThoughAJobStillHoldsTheTerminal) {
  // The background sleep still holds the terminal, yet read_to_end must finish when bash exits.
  auto pty = spawn({"/bin/bash", "-c", "sleep 300 & echo started; exit 0"});
  EXPECT_NE(read_to_end(*pty).find("started"), std::string::npos);
  EXPECT_FALSE(pty->isalive());
  pty.reset();  // the session's leftovers go with it
}

TEST(PtyBackend, StartFailuresNameWhatIsMissing) {
  try {
    // Each error message must quote the missing program or directory in single quotes. No zombie
    // child may remain after either failure.
    spawn({"no-such-shell-anywhere"});
    ADD_FAILURE() << "spawn succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("'no-such-shell-anywhere'"), std::string::npos) << e.what();
  }
  try {
    spawn({"/bin/sh"}, "/no/such/directory");
    ADD_FAILURE() << "spawn succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("'/no/such/directory'"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(zombie_children().empty());
}

TEST(PtyBackend, ConcurrentWritesLandWhole) {
  // Echo is off, so only cat's copies come back, one per line written.
  auto pty = spawn({"/bin/sh", "-c", "stty -echo; echo ready; cat"});
  ASSERT_TRUE(read_until(*pty, "ready"));
  const std::string line_a = std::string(120, 'a') + "\n", line_b = std::string(120, 'b') + "\n";
  constexpr int kLines = 100;
  auto writer = [&pty](const std::string& line) {
    for (int i = 0; i < kLines; ++i) pty->write(line);
  };
  std::string out;
  std::thread reader([&] { read_until(*pty, "END", &out); });
  std::thread first(writer, line_a), second(writer, line_b);
  first.join();
  second.join();
  pty->write("END\n");
  reader.join();
  std::map<std::string, int> counts;
  std::size_t start = 0;
  // Splits the output on CR LF. Each line must be a whole 120-character run, so any mixing of the
  // two writers within a line would show up as a third key in counts.
  for (std::size_t end; (end = out.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = out.substr(start, end - start);
    if (line != "ready" && line != "END") ++counts[line];
  }
  EXPECT_EQ(counts[line_a.substr(0, 120)], kLines);
  EXPECT_EQ(counts[line_b.substr(0, 120)], kLines);
  EXPECT_EQ(counts.size(), 2u);
  // Forced termination ends cat, which would otherwise keep reading.
  pty->terminate(true);
}

}  // namespace
}  // namespace corvantis::terminal
