// The terminal endpoints through the real binary: sessions, executions, completion, status and
// clean-up, and no leftovers after many sessions.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/backend_process.h"

namespace corvantis::testing {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The whole suite shares one backend process, so every test sees the same home directory and
// session table; TearDown below empties that table after each test.
class TerminalHttpTest : public ::testing::Test {
 protected:
  // The empty .zshrc lets the zsh session in ExecutionInASessionAndItsStatus start from an empty
  // startup file. "My Docs" and "My Notes.txt" are the home entries TabCompletion expects, and
  // their spaces exercise backslash escaping.
  static void SetUpTestSuite() {
    backend_ = new BackendProcess(EnvMap{{"GITHUB_TOKEN", ""}});
    write_text(backend_->home() / ".zshrc", "");
    std::filesystem::create_directories(backend_->home() / "My Docs");
    write_text(backend_->home() / "My Notes.txt", "");
    // If the backend fails to start, its stderr is printed with the failure.
    ASSERT_TRUE(backend_->start()) << backend_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // Every test starts with no session.
  void TearDown() override {
    // Ended sessions stay listed until cleanup (see EndedSessionsStayListedUntilCleanup), so
    // deleting every listed id also removes them. Responses are ignored because an id may already
    // be gone.
    ordered_json listed = sessions();
    for (auto& [id, info] : listed["sessions"].items()) del("/api/sessions/" + id);
  }

  // The 60 s default covers executions; ExecutionInASessionAndItsStatus and OneShotExecution pass
  // their own command timeouts in the body.
  static ClientResponse post(const std::string& path, const ordered_json& body, std::chrono::milliseconds timeout = 60s) {
    return http_request({.method = "POST", .url = backend_->url(path), .headers = {{"Content-Type", "application/json"}},
                         .body = body.dump(), .timeout = timeout});
  }
  static ClientResponse del(const std::string& path) { return http_request({.method = "DELETE", .url = backend_->url(path)}); }
  static ordered_json json_of(const ClientResponse& r) { return ordered_json::parse(r.body); }
  // Answers an empty string when creation fails, after recording the failure, so callers can
  // ASSERT on emptiness.
  static std::string create(const ordered_json& body = ordered_json::object()) {
    auto r = post("/api/sessions", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json_of(r)["session_id"].get<std::string>() : "";
  }
  static ordered_json sessions() { return json_of(http_get(backend_->url("/api/sessions"))); }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite; it is null outside the suite.
  static BackendProcess* backend_;
};
BackendProcess* TerminalHttpTest::backend_ = nullptr;

// ordered_json keeps key order, so collecting the keys checks both the field set and its order. A
// null title falls back to "Terminal" and the default shell is /bin/bash.
TEST_F(TerminalHttpTest, SessionLifecycle) {
  auto r = post("/api/sessions", {{"title", nullptr}, {"cwd", "/tmp"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ordered_json info = json_of(r);
  std::string id = info["session_id"];
  std::vector<std::string> keys;
  for (auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "title", "shell", "cwd", "created_at", "active"}));
  EXPECT_EQ(info["title"], "Terminal");
  EXPECT_EQ(info["shell"], "/bin/bash");
  EXPECT_EQ(info["cwd"], "/tmp");
  EXPECT_EQ(info["active"], true);

  ordered_json listed = sessions();
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["sessions"][id], info);
  EXPECT_EQ(json_of(http_get(backend_->url("/api/sessions/" + id))), info);

  r = post("/api/sessions/" + id + "/resize", {{"session_id", id}, {"cols", 100}, {"rows", 30}});
  EXPECT_EQ(json_of(r), (ordered_json{{"message", "Session " + id + " resized to 100x30"}}));
  // Resize needs session_id in the body as well as in the path; without it the request is rejected
  // with 422.
  EXPECT_EQ(post("/api/sessions/" + id + "/resize", {{"cols", 100}, {"rows", 30}}).status, 422);

  r = del("/api/sessions/" + id);
  EXPECT_EQ(json_of(r), (ordered_json{{"message", "Session " + id + " terminated successfully"}}));
  for (const auto& path : {"/api/sessions/" + id})
    EXPECT_EQ(http_get(backend_->url(path)).body, R"({"detail":"Session not found"})");
  // Once deleted, every per-session route (delete, resize, complete, status) answers 404.
  EXPECT_EQ(del("/api/sessions/" + id).status, 404);
  EXPECT_EQ(post("/api/sessions/" + id + "/resize", {{"session_id", id}, {"cols", 1}, {"rows", 1}}).status, 404);
  EXPECT_EQ(post("/api/sessions/" + id + "/complete", {{"partial", ""}}).status, 404);
  EXPECT_EQ(http_get(backend_->url("/api/sessions/" + id + "/status")).status, 404);
}

// A shell that cannot be spawned gives 500 with a fixed detail, and no half-made session is left
// in the list.
TEST_F(TerminalHttpTest, AShellThatCannotStartLeavesTheListUnchanged) {
  auto r = post("/api/sessions", {{"shell", "/no/such/shell"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail":"Failed to create terminal session"})");
  EXPECT_EQ(sessions()["count"], 0);
}

TEST_F(TerminalHttpTest, EndedSessionsStayListedUntilCleanup) {
  std::string id = create();
  auto r = post("/api/sessions/" + id + "/execute", {{"command", "exit"}, {"timeout", 10}});
  ASSERT_EQ(r.status, 200);
  // Typing exit ends the shell asynchronously; this polls for up to 500 × 20 ms = 10 s for the
  // session to turn inactive.
  for (int i = 0; i < 500 && sessions()["sessions"][id]["active"] == true; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sessions()["sessions"][id]["active"], false);
  // An ended session is still listed, yet resize already treats it as missing.
  EXPECT_EQ(post("/api/sessions/" + id + "/resize", {{"session_id", id}, {"cols", 80}, {"rows", 24}}).status, 404);
  r = post("/api/cleanup", ordered_json::object());
  // Cleanup drops inactive sessions, so the count goes from 1 to 0.
  EXPECT_EQ(json_of(r), (ordered_json{{"message", "Inactive sessions cleaned up"}}));
  EXPECT_EQ(sessions()["count"], 0);
}

TEST_F(TerminalHttpTest, ExecutionInASessionAndItsStatus) {
  std::string id = create({{"shell", "/usr/bin/zsh"}});
  // The cd persists in the session: both the result and the session listing then report /tmp as
  // cwd. A null timeout is accepted.
  auto r = post("/api/sessions/" + id + "/execute", {{"command", "cd /tmp && echo hello"}, {"timeout", nullptr}});
  ASSERT_EQ(r.status, 200) << r.body;
  ordered_json result = json_of(r);
  std::vector<std::string> keys;
  for (auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "output", "exit_code", "execution_time_ms", "cwd", "session_id",
                                            "timestamp", "status", "error", "oneshot"}));
  // The output is compared without a trailing newline.
  EXPECT_EQ(result["output"], "hello");
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["cwd"], "/tmp");
  EXPECT_EQ(result["status"], "completed");
  EXPECT_TRUE(result["error"].is_null());
  EXPECT_TRUE(result["oneshot"].is_null());
  EXPECT_EQ(sessions()["sessions"][id]["cwd"], "/tmp");

  ordered_json status = json_of(http_get(backend_->url("/api/sessions/" + id + "/status")));
  EXPECT_EQ(status, (ordered_json{{"session_id", id}, {"execution_state", "idle"}, {"current_command", nullptr},
                                  {"is_sync_execution", false}, {"active", true}, {"cwd", "/tmp"}, {"error", nullptr}}));

  // The slow execute runs on its own thread so status can be polled meanwhile: up to 500 polls 5
  // ms apart (about 2.5 s) until is_sync_execution turns true. The join comes before the checks so
  // the thread always finishes.
  std::thread slow([&] { post("/api/sessions/" + id + "/execute", {{"command", "sleep 1"}}); });
  ordered_json during;
  for (int i = 0; i < 500; ++i) {
    during = json_of(http_get(backend_->url("/api/sessions/" + id + "/status")));
    if (during["is_sync_execution"] == true) break;
    std::this_thread::sleep_for(5ms);
  }
  slow.join();
  EXPECT_EQ(during["execution_state"], "executing");
  EXPECT_EQ(during["current_command"], "sleep 1");

  // An unknown session is reported in the body's error field rather than by status. A body without
  // command is rejected with 422.
  r = post("/api/sessions/unknown/execute", {{"command", "ls"}});
  EXPECT_EQ(json_of(r)["error"], "Session not found");
  EXPECT_EQ(post("/api/sessions/" + id + "/execute", {{"timeout", 5}}).status, 422);
}

TEST_F(TerminalHttpTest, OneShotExecution) {
  // One-shot execution runs both lines of a multi-line command in the given cwd and is tied to no
  // session: session_id is empty and the session count stays 0.
  auto r = post("/api/execute", {{"command", "pwd\necho two"}, {"cwd", "/tmp"}, {"timeout", 20}});
  ASSERT_EQ(r.status, 200) << r.body;
  ordered_json result = json_of(r);
  EXPECT_EQ(result["output"], "/tmp\ntwo");
  EXPECT_EQ(result["session_id"], "");
  EXPECT_EQ(result["oneshot"], true);
  // With sleep 10 under a 1 s timeout, the result is marked "timeout", not an error status.
  r = post("/api/execute", {{"command", "sleep 10"}, {"timeout", 1}});
  EXPECT_EQ(json_of(r)["status"], "timeout");
  EXPECT_EQ(json_of(r)["oneshot"], true);
  EXPECT_EQ(sessions()["count"], 0);
}

TEST_F(TerminalHttpTest, TabCompletion) {
  std::string id = create();
  auto suggestions = [&](const std::string& partial) {
    return json_of(post("/api/sessions/" + id + "/complete", {{"partial", partial}}))["suggestions"];
  };
  EXPECT_EQ(suggestions("My"), (ordered_json{"My\\ Docs/", "My\\ Notes.txt"}));
  EXPECT_EQ(suggestions("My\\ D"), (ordered_json{"My\\ Docs/"}));
  auto root = suggestions("/us");
  EXPECT_NE(std::find(root.begin(), root.end(), "/usr/"), root.end());
  // A missing partial gives as many suggestions as an empty one.
  EXPECT_EQ(json_of(post("/api/sessions/" + id + "/complete", ordered_json::object()))["suggestions"].size(),
            json_of(post("/api/sessions/" + id + "/complete", {{"partial", ""}}))["suggestions"].size());
}

// Children of `pid` and the zombies among them; its open descriptors.
std::pair<int, int> children_of(pid_t pid) {
  // Walks every numeric /proc entry and counts those whose parent is pid, plus how many of them
  // are in state Z. The result is returned as (children, zombies).
  int children = 0, zombies = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string line;
    // A process can exit between readdir and the open; its read then fails and it is skipped.
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    // The command name in stat is in parentheses and may itself contain spaces or ")". Parsing
    // from the last ")" leaves state and then parent pid as the first two fields.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    long parent = 0;
    fields >> state >> parent;
    if (parent != pid) continue;
    ++children;
    zombies += state == 'Z';
  }
  ::closedir(proc);
  return {children, zombies};
}

// The backend started by this test process.
pid_t backend_pid() {
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // The error_code form is used because the exe link of other users' processes is unreadable;
    // those entries are skipped instead of throwing.
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe.filename() != "corvantis-backend") continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    long parent = 0;
    fields >> state >> parent;
    // Matches only a corvantis-backend whose parent is this test process. It answers -1 when there
    // is none.
    if (parent == ::getpid()) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

std::size_t descriptors_of(pid_t pid) {
  std::size_t count = 0;
  // Counts the entries in /proc/<pid>/fd, one per open descriptor.
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
  return count;
}

// What each open descriptor refers to, for a failure message.
std::string describe_descriptors(pid_t pid) {
  std::string out;
  for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    out += entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
  }
  return out;
}

TEST_F(TerminalHttpTest, TwoHundredSessionsLeaveNoZombiesOrDescriptors) {
  pid_t pid = backend_pid();
  ASSERT_GT(pid, 0);
  // One session is created and deleted before the baseline is taken, so descriptors the first
  // session opens and keeps are counted in it.
  del("/api/sessions/" + create());  // warm-up
  std::size_t before = descriptors_of(pid);
  for (int i = 0; i < 200; ++i) {
    std::string id = create();
    ASSERT_FALSE(id.empty()) << i;
    ASSERT_EQ(del("/api/sessions/" + id).status, 200) << i;
  }
  // Every deleted session's shell must have been reaped: (0, 0) means no children, live or zombie.
  EXPECT_EQ(children_of(pid), std::make_pair(0, 0));
  // The server closes the last requests' connections on its own schedule: give it a moment. A leak per
  // session would leave hundreds open however long we wait.
  for (int i = 0; i < 50 && descriptors_of(pid) > before; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_LE(descriptors_of(pid), before) << describe_descriptors(pid);
}

}  // namespace
}  // namespace corvantis::testing
