// A long-lived child spoken to over its standard streams: standard input kept open for writes from
// several threads, standard error kept as a bounded tail, pieces of long lines marked, reads that can
// be interrupted from another thread.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "corvantis/core/process.h"

namespace corvantis::core {
namespace {

using namespace std::chrono_literals;

ProcessOptions duplex(std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.keep_stdin_open = true;
  return options;
}

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(ProcessDuplexTest, WritesAndReadsLinesUntilStdinIsClosed) {
  Process p;
  ASSERT_TRUE(p.start(duplex({"cat"})));
  for (const char* text : {"one", "two"}) {
    ASSERT_TRUE(p.write_stdin(std::string(text) + "\n", in(10s)));
    EXPECT_EQ(p.read_line(), text);
  }
  p.close_stdin();
  EXPECT_EQ(p.read_line(), std::nullopt);
  EXPECT_EQ(p.wait().exit_code, 0);
  EXPECT_FALSE(p.write_stdin("late\n", in(1s)));
}

// Lines larger than the pipe's buffer are written in several pieces; writers of several threads
// must still never interleave their bytes.
TEST(ProcessDuplexTest, ConcurrentWritersNeverInterleaveTheirLines) {
  Process p;
  ASSERT_TRUE(p.start(duplex({"cat"})));
  constexpr int kThreads = 6, kLines = 40;
  constexpr std::size_t kLineBytes = 100000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&p, t] {
      const std::string line = std::string(kLineBytes, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(p.write_stdin(line, in(60s)));
    });
  int read = 0;
  while (read < kThreads * kLines) {
    auto line = p.read_line();
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->size(), kLineBytes);
    EXPECT_EQ(line->find_first_not_of(line->front()), std::string::npos) << "line " << read << " is mixed";
    ++read;
  }
  for (auto& w : writers) w.join();
  p.close_stdin();
  EXPECT_EQ(p.wait().exit_code, 0);
}

TEST(ProcessDuplexTest, WriteFailsWhenNobodyReadsOrTheReaderIsGone) {
  {
    Process p;  // never reads its input: the pipe fills and the deadline ends the write
    ASSERT_TRUE(p.start(duplex({"sleep", "30"})));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.write_stdin(std::string(4 << 20, 'x'), in(300ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
  {
    Process p;  // closed its input at once
    ASSERT_TRUE(p.start(duplex({"sh", "-c", "exec 0<&-; sleep 30"})));
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
      failed = !p.write_stdin("x\n", in(5s));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(failed);
  }
}

TEST(ProcessDuplexTest, StandardErrorKeepsOnlyItsTail) {
  ProcessOptions options = duplex({"sh", "-c", "i=0; while [ $i -lt 3000 ]; do i=$((i+1)); echo \"line$i\" >&2; done; echo done"});
  options.stderr_tail = 64;
  Process p;
  ASSERT_TRUE(p.start(options));
  EXPECT_EQ(p.read_line(), "done");
  EXPECT_EQ(p.read_line(), std::nullopt);
  const std::string tail = p.drain_stderr();
  EXPECT_LE(tail.size(), 64u);
  EXPECT_TRUE(tail.ends_with("line2999\nline3000\n")) << tail;
}

TEST(ProcessDuplexTest, PiecesOfALongLineAreMarked) {
  ProcessOptions options = duplex({"printf", "aaaaaaaaaa\\nbb\\n"});
  options.max_line = 4;
  Process p;
  ASSERT_TRUE(p.start(options));
  struct Piece {
    std::string text;
    bool continues;
  };
  for (const Piece& expected : {Piece{"aaaa", true}, Piece{"aaaa", true}, Piece{"aa", false}, Piece{"bb", false}}) {
    EXPECT_EQ(p.read_line(), expected.text);
    EXPECT_EQ(p.line_continues(), expected.continues) << expected.text;
  }
  EXPECT_EQ(p.read_line(), std::nullopt);
}

// A grandchild that left the process group keeps the output pipe open after the child is killed;
// the reader must still be able to give up.
TEST(ProcessDuplexTest, InterruptEndsABlockedRead) {
  Process p;
  ASSERT_TRUE(p.start(duplex({"sh", "-c", "setsid sleep 20 & echo $!; exec sleep 30"})));
  auto escaped = p.read_line();
  ASSERT_TRUE(escaped.has_value());
  const pid_t escaped_pid = std::stoi(*escaped);
  std::thread interrupter([&p] {
    std::this_thread::sleep_for(100ms);
    p.kill();
    p.interrupt_reads();
  });
  EXPECT_EQ(p.read_line(), std::nullopt);
  interrupter.join();
  EXPECT_EQ(::kill(escaped_pid, 0), 0) << "the read ended because the pipe closed, not because it was interrupted";
  EXPECT_EQ(p.drain_stderr(), "");
  EXPECT_EQ(p.wait().signal, SIGKILL);
  ::kill(escaped_pid, SIGKILL);
}

// Standard error held open by a process that left the group must not keep the drain waiting.
TEST(ProcessDuplexTest, DrainOfStandardErrorGivesUpAtItsBound) {
  Process p;
  ASSERT_TRUE(p.start(duplex({"sh", "-c", "setsid sleep 20 >/dev/null & echo $!; echo last words >&2"})));
  auto escaped = p.read_line();
  ASSERT_TRUE(escaped.has_value());
  const pid_t escaped_pid = std::stoi(*escaped);
  EXPECT_EQ(p.read_line(), std::nullopt);
  EXPECT_EQ(p.drain_stderr(std::chrono::steady_clock::now() + 300ms), "last words\n");
  EXPECT_EQ(::kill(escaped_pid, 0), 0) << "the drain ended because the pipe closed, not at its bound";
  EXPECT_EQ(p.wait().exit_code, 0);
  ::kill(escaped_pid, SIGKILL);
}

}  // namespace
}  // namespace corvantis::core
