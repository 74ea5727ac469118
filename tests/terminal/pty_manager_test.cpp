// The session registry: creation and refusal, lookups, one-shot executions, path completion, clean-up
// and the absence of leftovers after many sessions.
#include <gtest/gtest.h>

#include <filesystem>

#include "corvantis/terminal/pty_manager.h"
#include "corvantis/terminal/tab_completion.h"
#include "terminal/terminal_fixture.h"

namespace corvantis::terminal {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class ManagerTest : public ::testing::Test {
 protected:
  TempHome home;
  PTYManager ptys{[] { return std::string(); }};
};

// A missing shell and a missing working directory each make create_session return std::nullopt,
// and the registry stays empty afterwards, so a refused creation leaves no entry behind.
TEST_F(ManagerTest, FailedCreationKeepsNothing) {
  EXPECT_EQ(ptys.create_session("T", "/no/such/shell"), std::nullopt);
  EXPECT_EQ(ptys.create_session("T", "/bin/bash", "/no/such/dir"), std::nullopt);
  EXPECT_TRUE(ptys.get_all_sessions().empty());
}

// With no arguments a session gets the title "Terminal", the SHELL that TempHome sets (/bin/bash)
// and the temporary home as its directory; the explicit title, shell and directory of the second
// session are kept as given, and the list keeps creation order.
TEST_F(ManagerTest, SessionsAreListedInCreationOrderUntilTerminated) {
  auto a = ptys.create_session();
  auto b = ptys.create_session("Build", "/usr/bin/zsh", "/tmp");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 36u);
  auto all = ptys.get_all_sessions();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].session_id, *a);
  EXPECT_EQ(all[0].title, "Terminal");
  EXPECT_EQ(all[0].shell, "/bin/bash");
  EXPECT_EQ(all[0].cwd, home.path().string());
  EXPECT_EQ(all[1].title, "Build");
  EXPECT_EQ(all[1].cwd, "/tmp");
  EXPECT_TRUE(all[1].active);
  // The second terminate_session of the same id returns false and get_session then gives nullptr,
  // so termination removes the entry at once, unlike a shell that exits on its own, which stays
  // listed until clean-up.
  EXPECT_TRUE(ptys.terminate_session(*a));
  EXPECT_FALSE(ptys.terminate_session(*a));
  EXPECT_EQ(ptys.get_session(*a), nullptr);
  EXPECT_EQ(ptys.get_all_sessions().size(), 1u);
  // terminate_all_sessions empties the registry, and a second call on the empty registry is
  // expected to do nothing.
  ptys.terminate_all_sessions();
  EXPECT_TRUE(ptys.get_all_sessions().empty());
  ptys.terminate_all_sessions();  // nothing left: nothing happens
}

// The shell ends itself with "exit": the ended line arrives through the registered callback, and
// the session becomes inactive but stays listed. Only cleanup_inactive_sessions removes it; until
// then input, interrupt, resize and completion are all refused.
TEST_F(ManagerTest, EndedSessionsStayListedUntilCleanedUpAndRefuseInput) {
  auto id = ptys.create_session();
  ASSERT_TRUE(id);
  OutputCollector output;
  // The callback gets two strings; only the second, the output chunk, is collected here.
  ptys.register_websocket_callback(*id, [&](const std::string&, const std::string& chunk) { output.append(chunk); });
  EXPECT_TRUE(ptys.write_to_session(*id, "exit\r"));
  ASSERT_TRUE(output.wait_for("[Session " + *id + " ended]"));
  // Polled rather than checked once, so the test does not depend on active() having changed by the
  // moment the ended line is seen.
  ASSERT_TRUE(eventually([&] { return !ptys.get_session(*id)->active(); }));
  EXPECT_FALSE(ptys.write_to_session(*id, "x"));
  EXPECT_FALSE(ptys.send_interrupt(*id));
  EXPECT_FALSE(ptys.resize_session(*id, 100, 30));
  EXPECT_TRUE(ptys.get_tab_completions(*id, "").empty());
  EXPECT_FALSE(ptys.get_all_sessions().at(0).active);
  ptys.cleanup_inactive_sessions();
  EXPECT_TRUE(ptys.get_all_sessions().empty());
  // Unknown ids give false for writes and std::nullopt for status, not an exception.
  EXPECT_FALSE(ptys.write_to_session("unknown", "x"));
  EXPECT_EQ(ptys.get_session_status("unknown"), std::nullopt);
}

// An unknown id still gives a full response: status "error", the message, an empty cwd, exit code
// -1, zero time and the id echoed back.
TEST_F(ManagerTest, ExecutionOnAnUnknownSession) {
  CommandExecutionResponse r = ptys.execute_command_sync("nope", "echo x");
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error, "Session not found");
  EXPECT_EQ(r.cwd, "");
  EXPECT_EQ(r.session_id, "nope");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.execution_time_ms, 0);
}

// A one-shot run uses a temporary session: its response has an empty session id and oneshot set to
// true, both on success and on timeout (sleep 30 against a 1 second limit), and the registry is
// empty afterwards.
TEST_F(ManagerTest, OneShotLeavesNoSessionBehind) {
  CommandExecutionResponse r = ptys.execute_command_oneshot("pwd; echo done", "/tmp", 15);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.output, "/tmp\ndone");
  EXPECT_EQ(r.session_id, "");
  EXPECT_EQ(r.oneshot, true);
  EXPECT_EQ(r.to_json()["oneshot"], true);
  r = ptys.execute_command_oneshot("sleep 30", std::nullopt, 1, "/usr/bin/zsh");
  EXPECT_EQ(r.status, "timeout");
  EXPECT_EQ(r.oneshot, true);
  EXPECT_TRUE(ptys.get_all_sessions().empty());

  // When the temporary session cannot be created, cwd echoes the requested directory, oneshot
  // stays unset, and to_json writes it as null rather than leaving it out or writing false.
  r = ptys.execute_command_oneshot("echo x", "/tmp", 5, "/no/such/shell");
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error, "Failed to create temporary session");
  EXPECT_EQ(r.cwd, "/tmp");
  EXPECT_EQ(r.oneshot, std::nullopt);
  EXPECT_TRUE(r.to_json()["oneshot"].is_null());
}

// Leak check over 200 create and terminate cycles; every 20th one (i = 0, 20, …, 180, ten in all)
// first starts a background sleep 300. Afterwards the process must have no child at all, live or
// zombie, and exactly as many open descriptors as after the warm-up.
TEST_F(ManagerTest, TwoHundredSessionsLeaveNoProcessesOrDescriptors) {
  // Warm up once, so lazily opened descriptors of the process are not counted as leaks.
  ptys.terminate_session(ptys.create_session().value_or(""));
  const std::size_t descriptors = open_descriptor_count();
  for (int i = 0; i < 200; ++i) {
    auto id = ptys.create_session();
    ASSERT_TRUE(id) << i;
    if (i % 20 == 0) ptys.write_to_session(*id, "sleep 300 &\r");  // leftovers the termination must reap too
    ASSERT_TRUE(ptys.terminate_session(*id));
  }
  EXPECT_TRUE(zombie_children().empty());
  EXPECT_TRUE(child_processes().empty());
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

// Spaces are escaped with a backslash both in the typed prefix and in the results, directories and
// a symlink to one get a trailing "/", dot files match a "." prefix, "~/" and absolute prefixes
// are kept in the results, and an empty or missing directory yields nothing.
TEST(TabCompletion, CompletesAgainstTheRightDirectory) {
  TempHome home;
  const fs::path h = home.path();
  fs::create_directories(h / "My Docs");
  fs::create_directories(h / "Documents");
  fs::create_directories(h / "real");
  fs::create_directory_symlink(h / "real", h / "linked");
  corvantis::testing::write_text(h / "My Notes.txt", "");
  corvantis::testing::write_text(h / ".hidden", "");
  for (int i = 0; i < 30; ++i) corvantis::testing::write_text(h / ("z" + std::to_string(100 + i)), "");
  using List = std::vector<std::string>;
  const std::string cwd = h.string();
  EXPECT_EQ(complete_path(cwd, "My"), (List{"My\\ Docs/", "My\\ Notes.txt"}));
  EXPECT_EQ(complete_path(cwd, "My\\ D"), (List{"My\\ Docs/"}));
  EXPECT_EQ(complete_path(cwd, "li"), (List{"linked/"}));
  EXPECT_EQ(complete_path(cwd, ".h"), (List{".hidden"}));
  EXPECT_EQ(complete_path(cwd, "~/Doc"), (List{"~/Documents/"}));
  EXPECT_EQ(complete_path(cwd, "My\\ Docs/"), List{});
  EXPECT_EQ(complete_path(cwd, "nowhere/x"), List{});
  EXPECT_EQ(complete_path(cwd, h.string() + "/My\\ N"), (List{h.string() + "/My\\ Notes.txt"}));
  // The home holds 37 entries: .hidden, .zshrc (written by TempHome), Documents, linked, My Docs,
  // My Notes.txt, real and z100 to z129. An empty prefix returns only 20 of them, sorted, so the
  // dot files come first, then the capitalised names.
  List everything = complete_path(cwd, "");
  ASSERT_EQ(everything.size(), 20u);
  EXPECT_EQ(everything[0], ".hidden");
  EXPECT_EQ(everything[1], ".zshrc");
  EXPECT_EQ(everything[2], "Documents/");
  EXPECT_TRUE(std::is_sorted(everything.begin(), everything.end()));
  // Completing outside the home: "/us" must offer "/usr/", which assumes the host has a /usr
  // directory.
  List root = complete_path(cwd, "/us");
  EXPECT_NE(std::find(root.begin(), root.end(), "/usr/"), root.end());
}

}  // namespace
}  // namespace corvantis::terminal
