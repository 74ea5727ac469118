// Terminal sessions over real shells: start, the child's environment, output and replay, directory
// tracking, the shell's own exit and termination.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "corvantis/core/env.h"
#include "corvantis/terminal/child_environment.h"
#include "corvantis/terminal/pty_session.h"
#include "terminal/terminal_fixture.h"

namespace corvantis::terminal {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The lambda captures the token by value, so it keeps returning the same string after the argument
// is gone.
PTYSession::TokenLookup fixed_token(std::string token) {
  return [token] { return token; };
}

// start() creates a session with id "sid-1", title "Terminal" and token "tok". EXPECT_TRUE does
// not abort, so the session is returned even when start fails. The callback captures this, so each
// session must be destroyed before the fixture; in these tests they are locals of the test body.
class SessionTest : public ::testing::Test {
 protected:
  // A started session whose output goes to `output`.
  std::unique_ptr<PTYSession> start(std::optional<std::string> shell = "/bin/bash",
                                    std::optional<std::string> cwd = std::nullopt) {
    auto session = std::make_unique<PTYSession>("sid-1", shell, cwd, "Terminal", fixed_token("tok"));
    EXPECT_TRUE(session->start([this](const std::string& chunk) { output.append(chunk); }));
    return session;
  }
  TempHome home;
  OutputCollector output;
};

// With GITHUB_TOKEN unset the lookup runs once and supplies the value, and the listed terminal
// settings are fixed values. The variable is saved first and restored at the end, because the test
// unsets and overwrites it in this process.
TEST(ChildEnvironment, TerminalSettingsAndTheTokenLookup) {
  std::optional<std::string> saved = core::Env::raw("GITHUB_TOKEN");
  int lookups = 0;
  auto lookup = [&lookups] {
    ++lookups;
    return std::string("from-cli");
  };
  core::Env::unset("GITHUB_TOKEN");
  ChildEnvironment env = build_child_environment(lookup);
  EXPECT_EQ(env["GITHUB_TOKEN"], "from-cli");
  EXPECT_EQ(lookups, 1);
  for (auto [name, value] : std::map<std::string, std::string>{{"TERM", "xterm-256color"}, {"COLUMNS", "120"},
                                                               {"LINES", "40"}, {"PAGER", "cat"}, {"GIT_PAGER", "cat"},
                                                               {"MANPAGER", "cat"}, {"GIT_TERMINAL_PROMPT", "0"}})
    EXPECT_EQ(env[name], value) << name;

  core::Env::set("GITHUB_TOKEN", "");  // present though empty: inherited, no lookup
  EXPECT_EQ(build_child_environment(lookup)["GITHUB_TOKEN"], "");
  core::Env::set("GITHUB_TOKEN", "from-server");
  EXPECT_EQ(build_child_environment(lookup)["GITHUB_TOKEN"], "from-server");
  // Two more builds with the variable present, one of them empty, left the count at 1: a present
  // variable, even an empty one, is inherited and the lookup is skipped.
  EXPECT_EQ(lookups, 1);

  // Without the GitHub CLI on the PATH the real lookup gives the empty string.
  core::Env::unset("GITHUB_TOKEN");
  // PATH is saved and restored around the check. If PATH was unset it comes back as
  // "/usr/bin:/bin".
  std::optional<std::string> path = core::Env::raw("PATH");
  core::Env::set("PATH", "/nonexistent");
  EXPECT_EQ(build_child_environment()["GITHUB_TOKEN"], "");
  core::Env::set("PATH", path.value_or("/usr/bin:/bin"));
  // If no token was saved, the variable stays unset, as it was after the unset above.
  if (saved) core::Env::set("GITHUB_TOKEN", *saved);
}

// Given only an id, a session takes its shell from SHELL and its directory from HOME, both set by
// TempHome. It reports active before start and has an empty replay.
TEST_F(SessionTest, DefaultsComeFromTheEnvironment) {
  PTYSession session("sid-0");
  EXPECT_EQ(session.shell(), "/bin/bash");  // SHELL of the fixture
  EXPECT_EQ(session.cwd(), home.path().string());
  EXPECT_EQ(session.title(), "Terminal");
  EXPECT_TRUE(session.active());
  EXPECT_EQ(session.get_replay_snapshot(), "");
  EXPECT_FALSE(session.created_at().empty());
}

// The typed line contains "$((6*7))" literally, so finding "42" proves the shell expanded the
// line; the terminal's echo of the typed text alone cannot match.
TEST_F(SessionTest, ShellSeesTheTerminalEnvironmentAndEchoesOutput) {
  auto session = start();
  std::optional<std::string> saved = core::Env::raw("GITHUB_TOKEN");
  session->write("echo \"[$TERM|$PAGER|$GIT_TERMINAL_PROMPT|${COLUMNS}x${LINES}|$((6*7))]\"\r");
  ASSERT_TRUE(output.wait_for("[xterm-256color|cat|0|120x40|42]"));
  EXPECT_NE(session->get_replay_snapshot().find("[xterm-256color|cat|0|120x40|42]"), std::string::npos);
  // Only when this process has no GITHUB_TOKEN of its own does the child get the lookup's "tok";
  // otherwise it inherits the process's value and the check is skipped.
  if (!saved) {  // the lookup ran for this session
    session->write("echo \"token=[$GITHUB_TOKEN]\"\r");
    EXPECT_TRUE(output.wait_for("token=[tok]"));
  }
}

// The typed echo shows "zsh-$ZSH_VERSION-ok", so "zsh-5" can only come from the expanded variable
// of a zsh 5.x.
TEST_F(SessionTest, ZshRunsToo) {
  auto session = start("/usr/bin/zsh");
  session->write("echo zsh-$ZSH_VERSION-ok\r");
  EXPECT_TRUE(output.wait_for("zsh-5"));
}

// cwd() is compared right after each write, with no waiting, so it is updated from the written
// line itself. Only a whole "cd <one argument>" line counts. Quotes and backslashed spaces are
// undone, "~" means HOME, and relative paths are normalised against the tracked directory ("cd
// ../.." gives h). Missing targets, a bare "cd", "cd -", compound lines and other commands leave
// it unchanged. Absolute paths are kept as written, including the trailing "/".
TEST_F(SessionTest, DirectoryTrackingFollowsWholeCdLines) {
  fs::create_directories(home.path() / "My Docs" / "inner");
  fs::create_directories(home.path() / "projects");
  const std::string h = home.path().string();
  auto session = start();
  struct Step {
    std::string written;
    std::string cwd_after;
  };
  const Step steps[] = {
      {"cd 'My Docs'\r", h + "/My Docs"},
      {"cd inner\r", h + "/My Docs/inner"},
      {"cd ../..\r", h},
      {"cd My\\ Docs\r", h + "/My Docs"},
      {"  cd \"inner\"  \r", h + "/My Docs/inner"},
      {"cd ~\r", h},
      {"cd ~/projects\r", h + "/projects"},
      {"cd ~/missing\r", h + "/projects"},
      {"cd /\r", "/"},
      {"cd /no/such/dir\r", "/"},
      {"cd " + h + "/projects/\r", h + "/projects/"},  // an absolute path is kept as written
      {"ls\r", h + "/projects/"},
      {"cd \r", h + "/projects/"},
      {"cd -\r", h + "/projects/"},
      {"cd .. && ls\r", h + "/projects/"},
  };
  // Each step resolves against the directory left by the previous one, so the order of the table
  // matters.
  for (const auto& step : steps) {
    session->write(step.written);
    EXPECT_EQ(session->cwd(), step.cwd_after) << step.written;
  }
}

// The ended line is written into the output with CR LF on both sides. active() is false as soon as
// that line is seen, while process_ended() may lag and is therefore polled. A later write is
// silently ignored.
TEST_F(SessionTest, ExitOfTheShellEndsTheSession) {
  auto session = start();
  session->write("exit\r");
  ASSERT_TRUE(output.wait_for("\r\n[Session sid-1 ended]\r\n"));
  EXPECT_FALSE(session->active());
  EXPECT_TRUE(eventually([&] { return session->process_ended(); }));
  session->write("echo ignored\r");  // nothing to write to: no effect, no failure
  EXPECT_EQ(session->get_execution_status().active, false);
}

// The background job's pid is read from the output, so the test can check that terminate also
// stops it. Right after terminate returns, the session is inactive and its process has ended, with
// no polling needed.
TEST_F(SessionTest, TerminateDeliversTheEndedLineAndStopsEverything) {
  auto session = start();
  session->write("sleep 300 &\r");
  session->write("echo bg=$!=\r");
  // The echo of the typed line holds "bg=$!", the shell's answer the number.
  pid_t job = 0;
  // Each "bg=" is scanned: the echo of the typed line is followed by "$", not a digit, and is
  // skipped. A later "=" must have arrived, so the digits are not parsed while still incomplete.
  // For example "bg=4711=" gives stol("4711=…") = 4711.
  ASSERT_TRUE(eventually([&] {
    std::string text = output.text();
    for (auto at = text.find("bg="); at != std::string::npos; at = text.find("bg=", at + 1))
      if (std::isdigit(static_cast<unsigned char>(text[at + 3])) && text.find('=', at + 3) != std::string::npos)
        return (job = static_cast<pid_t>(std::stol(text.substr(at + 3)))) > 0;
    return false;
  }));
  session->terminate();
  EXPECT_TRUE(output.wait_for("[Session sid-1 ended]"));
  EXPECT_FALSE(session->active());
  EXPECT_TRUE(session->process_ended());
  EXPECT_TRUE(eventually([&] { return !process_running(job); }));
  session->terminate();  // again: nothing happens
}

// The script ignores HUP, TERM and INT, yet process_ended() is true as soon as terminate returns,
// so termination does not rely on those signals alone.
TEST_F(SessionTest, TerminateKillsAShellThatIgnoresTheRequest) {
  write_script(home.path() / "stubborn", "trap '' HUP TERM INT\necho ready\nwhile :; do sleep 0.05; done\n");
  auto session = start((home.path() / "stubborn").string());
  ASSERT_TRUE(output.wait_for("ready"));
  session->terminate();
  EXPECT_TRUE(session->process_ended());
  EXPECT_TRUE(output.wait_for("[Session sid-1 ended]"));
}

// A missing shell or directory makes start return false. A null output callback is passed because
// no output is expected.
TEST_F(SessionTest, FailedStartLeavesTheSessionInactive) {
  PTYSession missing("sid-2", "/no/such/shell", std::nullopt, "Terminal", fixed_token(""));
  EXPECT_FALSE(missing.start(nullptr));
  EXPECT_FALSE(missing.active());
  PTYSession bad_dir("sid-3", "/bin/bash", "/no/such/dir", "Terminal", fixed_token(""));
  EXPECT_FALSE(bad_dir.start(nullptr));
}

// Reads of up to 64 KiB: the replay still holds the newest 65,536 characters, cut inside the oldest
// read it keeps.
TEST_F(SessionTest, TheReplayHoldsTheNewestCharactersOfALongBurst) {
  // 30,000 x, then 20,000 lines "é" (3 characters each on the terminal), then "the-end".
  write_script(home.path() / "burst",
               "head -c 30000 /dev/zero | tr '\\0' x\nyes \xC3\xA9 | head -n 20000\necho the-end\nexec sleep 300\n");
  // The script then execs sleep 300, so the shell stays alive and the replay is taken from a
  // running session.
  auto session = start((home.path() / "burst").string());
  ASSERT_TRUE(output.wait_for("the-end\r\n"));
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "\xC3\xA9\r\n";
  // Each "é\r\n" counts as 3 characters (é is 2 bytes), so 20,000 lines make 60,000 characters,
  // and "the-end\r\n" adds 9. That leaves 65,536 − 60,000 − 9 = 5,527 of the 30,000 x's at the
  // front.
  const std::string expected = std::string(65536 - 60000 - 9, 'x') + lines + "the-end\r\n";
  std::string snapshot = session->get_replay_snapshot();
  // The limit is counted in characters, not bytes. The snapshot is 5,527 + 80,000 + 9 bytes.
  EXPECT_EQ(character_count(snapshot), 65536u);
  EXPECT_TRUE(snapshot == expected) << snapshot.size() << " bytes, starting " << snapshot.substr(0, 40);
}

// The script prints nothing. wait_until_ready gives false within 200 ms, and the replay stays
// empty.
TEST_F(SessionTest, ASilentShellHasAnEmptySnapshot) {
  write_script(home.path() / "silent", "exec sleep 300\n");
  auto session = start((home.path() / "silent").string());
  EXPECT_FALSE(session->wait_until_ready(200ms));
  EXPECT_EQ(session->get_replay_snapshot(), "");
}

}  // namespace
}  // namespace corvantis::terminal
