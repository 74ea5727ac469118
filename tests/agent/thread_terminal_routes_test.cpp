// The thread terminal routes on a real server with their own session manager and real shells: open,
// close, input, exec, working directory, git state and completion, and no session left running
// unreachable when requests for one thread race each other.
#include "corvantis/agent/thread_terminal_routes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/scoped_env.h"
#include "corvantis/core/process.h"
#include "fakes/server_harness.h"

namespace corvantis::agent {
namespace {

namespace fs = std::filesystem;
using core::Json;
// The shared harness, named in full: in a unity build corvantis::agent::testing hides it.
namespace harness = corvantis::testing;
using namespace std::chrono_literals;

// Collects the keys in the order items() yields them, so the comparisons below check the order of
// the response's fields as well as which fields are present.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Output of a session, gathered from its reader thread.
class SessionOutput {
 public:
  // Appends under the lock and wakes every waiter, so each one checks its needle again against the
  // whole text.
  void append(const std::string& chunk) {
    std::lock_guard lock(mutex_);
    text_ += chunk;
    changed_.notify_all();
  }
  // Searches everything gathered so far, not just the newest chunk, so a needle split across two
  // chunks is still found; returns false if it has not appeared after 15 seconds.
  bool wait_for(const std::string& needle) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 15s, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// Each test gets its own HOME directory holding an empty .bashrc, bash as the shell, its own
// session manager and thread map, and the routes mounted on a running server.
class ThreadTerminalRoutesTest : public ::testing::Test {
 protected:
  ThreadTerminalRoutesTest() {
    // HOME is set before any session opens because the tests expect the home directory to be the
    // default working directory.
    env_.set("HOME", home_.path().string());
    env_.set("SHELL", "/bin/bash");
    harness::write_text(home_.path() / ".bashrc", "");
    http::Router agent;
    // The project lookup throws for the thread "broken", gives nullopt for threads missing from
    // projects_, and otherwise gives the mapped path; it captures this, so entries that tests add
    // after construction are seen.
    register_thread_terminal_routes(agent, ThreadTerminalRouteDeps{ptys_, terminals_, [this](const std::string& thread) {
                                      if (thread == "broken") throw std::runtime_error("adapter failed");
                                      auto found = projects_.find(thread);
                                      return found == projects_.end() ? std::nullopt
                                                                      : std::optional<std::string>(found->second);
                                    }});
    // Mounted under /api/agent, each route answers at /api/agent/threads/<thread>/<leaf>, the URL
    // that call() builds.
    auto app = std::make_shared<http::Router>();
    app->mount("/api/agent", agent);
    server_ = std::make_unique<harness::RunningServer>(app);
  }
  // The server is stopped before the sessions are terminated, so no request still in flight can
  // open a session after the cleanup.
  ~ThreadTerminalRoutesTest() override {
    server_.reset();
    ptys_.terminate_all_sessions();
  }

  // Content-Type is sent only with a body, and a missing body goes out as an empty string; the
  // 60-second limit leaves room for exec calls that wait on the shell.
  harness::ClientResponse call(const std::string& method, const std::string& thread, const std::string& leaf,
                               const std::optional<Json>& body = std::nullopt) {
    harness::HeaderList headers;
    if (body) headers = {{"Content-Type", "application/json"}};
    return harness::send_request(method, server_->url("/api/agent/threads/" + thread + "/" + leaf), headers,
                                 body ? body->dump() : "", 60s);
  }
  // The answer's JSON; fails the test unless the status is `status`.
  Json answer(const harness::ClientResponse& response, long status = 200) {
    // EXPECT rather than ASSERT, so the body is still parsed and the caller gets its JSON even
    // when the status is wrong.
    EXPECT_EQ(response.status, status) << response.body;
    return Json::parse(response.body);
  }
  // Returns only the session id; a refused open fails the test through answer().
  std::string open(const std::string& thread, const Json& body = Json::object()) {
    return answer(call("POST", thread, "pty-session", body))["session_id"];
  }
  // The timeout is sent in seconds as timeout_s, 30 unless a test passes its own.
  Json exec(const std::string& thread, const std::string& command, long long timeout = 30) {
    return answer(call("POST", thread, "exec", Json{{"command", command}, {"timeout_s", timeout}}));
  }
  // The manager can still list a session whose shell has ended but flag it inactive, so only
  // active sessions count as live here.
  std::vector<std::string> live_sessions() {
    std::vector<std::string> live;
    for (const auto& info : ptys_.get_all_sessions()) {
      if (info.active) live.push_back(info.session_id);
    }
    return live;
  }
  // A repository in `dir` with one commit, then one staged, one modified and one untracked file.
  static void make_dirty_repository(const fs::path& dir) {
    // bash -e stops at the first failing step, so any failed git command gives a nonzero exit; the
    // commit passes its identity and turns off signing with -c so the user's git config has no
    // effect, and branch side gives the repository a second branch.
    core::ProcessOptions options;
    options.argv = {"bash", "-ec",
                    "git init -q -b main; echo a > tracked.txt; git add tracked.txt;"
                    " git -c user.name=T -c user.email=t@example.com -c commit.gpgsign=false commit -q -m init;"
                    " git branch side; echo b > 'staged file.txt'; git add 'staged file.txt';"
                    " echo c > tracked.txt; echo d > 'new file.txt'"};
    options.cwd = dir;
    core::ProcessResult result = core::run_process(options);
    // ASSERT returns only from this helper, not from the calling test.
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  harness::ScopedEnv env_;
  harness::TempDir home_;
  harness::TempDir project_;
  std::map<std::string, std::string> projects_;
  terminal::PTYManager ptys_{[] { return std::string(); }};
  ThreadTerminals terminals_;
  // Held by pointer so it can be built after the router in the constructor and reset first in the
  // destructor.
  std::unique_ptr<harness::RunningServer> server_;
};

// replace always rebinds and returns the old id, attach_if_absent keeps an existing binding and
// returns it, detach removes and returns the binding, and an empty thread or session id throws.
TEST(ThreadTerminalMap, ReplaceReturnsTheDisplacedSession) {
  ThreadTerminals map;
  EXPECT_EQ(map.replace("t", "s1"), std::nullopt);
  EXPECT_EQ(map.replace("t", "s2"), "s1");
  EXPECT_EQ(map.get("t"), "s2");
  EXPECT_EQ(map.attach_if_absent("t", "s3"), "s2");
  EXPECT_THROW(map.replace("", "s"), std::invalid_argument);
  EXPECT_THROW(map.replace("t", ""), std::invalid_argument);
  EXPECT_EQ(map.detach("t"), "s2");
  EXPECT_EQ(map.get("t"), std::nullopt);
}

TEST_F(ThreadTerminalRoutesTest, OpenTwiceEndsTheFirstAndCloseTwice) {
  // The routes answer a request with no body at all with the defaults.
  Json opened = answer(call("POST", "t1", "pty-session"));  // no body at all
  EXPECT_EQ(keys_of(opened), (std::vector<std::string>{"thread_id", "session_id"}));
  EXPECT_EQ(opened["thread_id"], "t1");
  std::string first = opened["session_id"];
  // Defaults: the title is "Thread " plus the thread id and the working directory is HOME.
  EXPECT_EQ(terminal::session_info(*ptys_.get_session(first)).title, "Thread t1");
  EXPECT_EQ(ptys_.get_session(first)->cwd(), home_.path().string());

  std::string second = open("t1", Json{{"title", "Mine"}, {"cwd", project_.path().string()}});
  EXPECT_NE(second, first);
  // The displaced session is gone from the manager, not just unbound.
  EXPECT_EQ(ptys_.get_session(first), nullptr);
  EXPECT_EQ(terminal::session_info(*ptys_.get_session(second)).title, "Mine");
  EXPECT_EQ(ptys_.get_session(second)->cwd(), project_.path().string());
  EXPECT_EQ(terminals_.get("t1"), second);

  EXPECT_EQ(answer(call("DELETE", "t1", "pty-session")), (Json{{"thread_id", "t1"}, {"closed", second}}));
  EXPECT_EQ(ptys_.get_session(second), nullptr);
  // A second close still succeeds and reports closed as null, so closing a thread that has no
  // session is not an error.
  EXPECT_EQ(answer(call("DELETE", "t1", "pty-session")), (Json{{"thread_id", "t1"}, {"closed", nullptr}}));
  EXPECT_TRUE(ptys_.get_all_sessions().empty());
}

TEST_F(ThreadTerminalRoutesTest, OpenBodies) {
  // A JSON null body, an empty title and a null cwd all count as absent, so the title falls back
  // to "Thread t".
  EXPECT_EQ(call("POST", "t", "pty-session", Json(nullptr)).status, 200);
  EXPECT_EQ(call("POST", "t", "pty-session", Json{{"title", ""}, {"cwd", nullptr}}).status, 200);
  EXPECT_EQ(terminal::session_info(*ptys_.get_session(*terminals_.get("t"))).title, "Thread t");

  // Two bad fields give two detail entries, cwd's first, each with a loc path and a type, and an
  // array body is refused as well.
  Json invalid = answer(call("POST", "t", "pty-session", Json{{"cwd", 5}, {"title", true}}), 422);
  ASSERT_EQ(invalid["detail"].size(), 2u);
  EXPECT_EQ(invalid["detail"][0]["loc"], Json::array({"body", "cwd"}));
  EXPECT_EQ(invalid["detail"][0]["type"], "string_type");
  EXPECT_EQ(call("POST", "t", "pty-session", Json::array()).status, 422);
  EXPECT_EQ(live_sessions().size(), 1u);  // refused bodies change nothing

  // A directory that does not exist: the earlier session is gone and nothing is bound.
  Json failed = answer(call("POST", "t", "pty-session", Json{{"cwd", (project_.path() / "missing").string()}}), 500);
  // The detail names no path, only the failure.
  EXPECT_EQ(failed, (Json{{"detail", "failed to create PTY session"}}));
  EXPECT_EQ(terminals_.get("t"), std::nullopt);
  EXPECT_TRUE(ptys_.get_all_sessions().empty());
}

TEST_F(ThreadTerminalRoutesTest, InputReachesTheShell) {
  // Input for a thread with no session is 404, not an error from the manager.
  EXPECT_EQ(answer(call("POST", "t", "pty-input", Json{{"data", "ls\r"}}), 404),
            (Json{{"detail", "thread has no PTY session"}}));
  std::string id = open("t");
  SessionOutput output;
  // The callback receives every chunk the session writes, so output collects what the shell
  // prints.
  ptys_.register_websocket_callback(id, [&](const std::string&, const std::string& chunk) { output.append(chunk); });

  // bytes counts what the request carried: "ls\r" is 3.
  EXPECT_EQ(answer(call("POST", "t", "pty-input", Json{{"data", "ls\r"}})),
            (Json{{"thread_id", "t"}, {"session_id", id}, {"bytes", 3}}));
  // Characters, not bytes: two letters of two bytes each and one of four.
  Json typed = answer(call("POST", "t", "pty-input", Json{{"data", "echo \"\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80-$((6*7))\"\r"}}));
  // "echo " is 5, the two quotes 2, the three characters 3, "-$((6*7))" 9 and the carriage return
  // 1, giving 20 characters; the three characters take 8 bytes, so the string is 25 bytes.
  EXPECT_EQ(typed["bytes"], 20);  // 25 bytes
  // The -42 appears only once bash has expanded $((6*7)), so finding it shows the shell ran the
  // line and did not merely echo it.
  EXPECT_TRUE(output.wait_for("\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80-42"));

  // A missing data field and a non-string data field are both refused with 422.
  Json missing = answer(call("POST", "t", "pty-input", Json::object()), 422);
  EXPECT_EQ(missing["detail"][0]["loc"], Json::array({"body", "data"}));
  EXPECT_EQ(call("POST", "t", "pty-input", Json{{"data", 1}}).status, 422);

  // The shell has ended: the binding stays, the write is refused.
  EXPECT_EQ(call("POST", "t", "pty-input", Json{{"data", "exit\r"}}).status, 200);
  // Waits for output containing "ended]" before polling the session's state.
  ASSERT_TRUE(output.wait_for("ended]"));
  // Polls for up to 500 times 10ms, about 5 seconds, until the session reports inactive, so the
  // next write is sure to meet an ended shell.
  for (int i = 0; i < 500 && ptys_.get_session(id)->active(); ++i) std::this_thread::sleep_for(10ms);
  // The thread is still bound, so this is a 500 for the failed write rather than the 404 for a
  // thread with no session.
  EXPECT_EQ(answer(call("POST", "t", "pty-input", Json{{"data", "ls\r"}}), 500), (Json{{"detail", "PTY write failed"}}));
}

TEST_F(ThreadTerminalRoutesTest, ExecWithoutASessionOpensOneInTheProjectDirectory) {
  // The lookup now maps demo to the project directory, so the session that exec opens starts
  // there.
  projects_["demo"] = project_.path().string();
  Json result = exec("demo", "pwd; echo done-$((40+2))");
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"thread_id", "session_id", "command", "output", "exit_code",
                                                         "status", "duration_ms", "cwd"}));
  EXPECT_EQ(result["command"], "pwd; echo done-$((40+2))");
  // Output holds only what the command printed, the pwd line and the echo line joined by a
  // newline, with no trailing newline and no copy of the typed command.
  EXPECT_EQ(result["output"], project_.path().string() + "\ndone-42");
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["cwd"], project_.path().string());
  EXPECT_TRUE(result["duration_ms"].is_number_integer());
  // The session exec opened stays bound to the thread.
  EXPECT_EQ(terminals_.get("demo"), result["session_id"].get<std::string>());

  // The same session runs the next command and keeps its state.
  Json next = exec("demo", "cd /tmp && false");
  // The bound session is reused, so the cd made by this command persists: cwd reports /tmp, and
  // false gives exit code 1.
  EXPECT_EQ(next["session_id"], result["session_id"]);
  EXPECT_EQ(next["exit_code"], 1);
  EXPECT_EQ(next["cwd"], "/tmp");
  // Two execs on one thread leave a single live session.
  EXPECT_EQ(live_sessions().size(), 1u);

  // No project (or a failing lookup): the manager's default directory, the home directory.
  EXPECT_EQ(exec("nobody", "pwd")["output"], home_.path().string());
  EXPECT_EQ(exec("broken", "pwd")["output"], home_.path().string());
}

TEST_F(ThreadTerminalRoutesTest, ExecFailuresComeBackInside200) {
  open("t");
  // A 1-second limit on a 5-second sleep gives status timeout and exit code -1, still inside a
  // 200.
  Json slow = exec("t", "sleep 5", 1);
  EXPECT_EQ(slow["status"], "timeout");
  EXPECT_EQ(slow["exit_code"], -1);

  // The bound session is no longer known to the manager.
  ptys_.terminate_session(*terminals_.get("t"));
  // Exec does not open a replacement for the stale binding; it reports status error with empty
  // output.
  Json gone = exec("t", "echo hi");
  EXPECT_EQ(gone["status"], "error");
  EXPECT_EQ(gone["exit_code"], -1);
  EXPECT_EQ(gone["output"], "");

  // A missing command and a timeout_s that is not an integer are refused with 422, each with its
  // own loc and type.
  EXPECT_EQ(answer(call("POST", "t", "exec", Json{{"timeout_s", 3}}), 422)["detail"][0]["loc"],
            Json::array({"body", "command"}));
  EXPECT_EQ(answer(call("POST", "t", "exec", Json{{"command", "ls"}, {"timeout_s", "soon"}}), 422)["detail"][0]["type"],
            "int_parsing");
}

TEST_F(ThreadTerminalRoutesTest, ASecondCommandWaitsForTheFirst) {
  open("t");
  auto first = std::async(std::launch::async, [&] { return exec("t", "sleep 1; echo first"); });
  std::this_thread::sleep_for(200ms);  // the first is running when the second arrives
  // This blocks until the first command is done; each reply holds only its own command's output,
  // so the two runs did not interleave in the shell.
  Json second = exec("t", "echo second");
  Json one = first.get();
  EXPECT_EQ(one["status"], "completed");
  EXPECT_EQ(one["output"], "first");
  EXPECT_EQ(second["status"], "completed") << second.dump();
  EXPECT_EQ(second["output"], "second");
}

TEST_F(ThreadTerminalRoutesTest, RacingOpensAndExecsLeaveExactlyOneLiveSession) {
  // Each round races 12 requests, 6 opens and 6 execs, on a fresh thread id.
  for (int round = 0; round < 3; ++round) {
    const std::string thread = "race" + std::to_string(round);
    std::vector<std::future<long>> requests;
    for (int i = 0; i < 6; ++i) {
      requests.push_back(std::async(std::launch::async, [&, thread] { return call("POST", thread, "pty-session").status; }));
      requests.push_back(std::async(std::launch::async, [&, thread] {
        return call("POST", thread, "exec", Json{{"command", "true"}, {"timeout_s", 10}}).status;
      }));
    }
    // Every request answers 200; exec reports its own failures in the body, so the status alone
    // does not mean the command ran.
    for (auto& request : requests) EXPECT_EQ(request.get(), 200);
    std::vector<std::string> live = live_sessions();
    // Exactly one live session means every session displaced by a racing open was ended and none
    // was left running with no thread bound to it.
    ASSERT_EQ(live.size(), 1u) << "round " << round;
    EXPECT_EQ(terminals_.get(thread), live[0]);
    // Closing returns the one live session and ends it, leaving nothing running.
    EXPECT_EQ(answer(call("DELETE", thread, "pty-session"))["closed"], live[0]);
    EXPECT_TRUE(live_sessions().empty());
  }
}

TEST_F(ThreadTerminalRoutesTest, WorkingDirectory) {
  // With no session and no project, both session_id and cwd are null rather than an error.
  EXPECT_EQ(answer(call("GET", "t", "pty-cwd")), (Json{{"thread_id", "t"}, {"session_id", nullptr}, {"cwd", nullptr}}));
  projects_["demo"] = project_.path().string();
  // With a project but no session, cwd is the project directory while session_id stays null.
  EXPECT_EQ(answer(call("GET", "demo", "pty-cwd")),
            (Json{{"thread_id", "demo"}, {"session_id", nullptr}, {"cwd", project_.path().string()}}));
  // A lookup that throws is answered with a null cwd, still a 200.
  EXPECT_EQ(answer(call("GET", "broken", "pty-cwd"))["cwd"], nullptr);

  std::string id = open("t", Json{{"cwd", project_.path().string()}});
  exec("t", "cd /tmp");
  // pty-cwd follows the shell's current directory, not the cwd it was opened with.
  EXPECT_EQ(answer(call("GET", "t", "pty-cwd")), (Json{{"thread_id", "t"}, {"session_id", id}, {"cwd", "/tmp"}}));
  ptys_.terminate_session(id);
  // After the manager ends the session the binding remains, so the id is still reported, but the
  // cwd is null.
  EXPECT_EQ(answer(call("GET", "t", "pty-cwd")), (Json{{"thread_id", "t"}, {"session_id", id}, {"cwd", nullptr}}));
}

TEST_F(ThreadTerminalRoutesTest, GitStateOfTheTerminalsDirectory) {
  make_dirty_repository(project_.path());
  // What a directory that is not a repository gives: a null branch and every count zero.
  const Json empty_state{{"thread_id", "t"}, {"branch", nullptr}, {"modified", 0}, {"staged", 0},
                         {"untracked", 0},   {"ahead", 0},        {"behind", 0}};
  // Thread t has no session and no project, so there is no directory to inspect.
  EXPECT_EQ(answer(call("GET", "t", "git-context")), empty_state);
  EXPECT_EQ(answer(call("GET", "t", "git-branches")),
            (Json{{"thread_id", "t"}, {"branches", Json::array()}, {"current", nullptr}}));

  // Without a session: the project directory.
  projects_["demo"] = project_.path().string();
  EXPECT_EQ(answer(call("GET", "demo", "git-context")),
            (Json{{"thread_id", "demo"}, {"branch", "main"}, {"modified", 1}, {"staged", 1},
                  {"untracked", 1}, {"ahead", 0}, {"behind", 0}}));

  // With one: wherever its shell is now.
  std::string id = open("t");
  EXPECT_EQ(answer(call("GET", "t", "git-context")), empty_state);  // the home directory
  // The path is single-quoted so a temporary directory whose name has spaces still works with cd.
  exec("t", "cd '" + project_.path().string() + "'");
  Json context = answer(call("GET", "t", "git-context"));
  EXPECT_EQ(context["branch"], "main");
  EXPECT_EQ(context["staged"], 1);
  EXPECT_EQ(context["modified"], 1);
  EXPECT_EQ(context["untracked"], 1);
  // Both branches made by make_dirty_repository are listed, with main as the current one.
  EXPECT_EQ(answer(call("GET", "t", "git-branches")),
            (Json{{"thread_id", "t"}, {"branches", Json::array({"main", "side"})}, {"current", "main"}}));

  ptys_.terminate_session(id);  // a session the manager no longer has: no directory
  EXPECT_EQ(answer(call("GET", "t", "git-context")), empty_state);
}

TEST_F(ThreadTerminalRoutesTest, Completion) {
  // With no session, completion gives an empty list, not an error.
  EXPECT_EQ(answer(call("GET", "t", "pty-complete?partial=a")), (Json{{"thread_id", "t"}, {"matches", Json::array()}}));
  fs::create_directories(project_.path() / "alps");
  harness::write_text(project_.path() / "alpha file.txt", "");
  harness::write_text(project_.path() / "beta", "");
  open("t", Json{{"cwd", project_.path().string()}});
  // For "al", the file name's space is escaped with a backslash, the directory gets a trailing
  // slash, and beta does not match.
  EXPECT_EQ(answer(call("GET", "t", "pty-complete?partial=al"))["matches"],
            Json::array({"alpha\\ file.txt", "alps/"}));
  // With no partial every entry matches.
  EXPECT_EQ(answer(call("GET", "t", "pty-complete"))["matches"], Json::array({"alpha\\ file.txt", "alps/", "beta"}));
}

}  // namespace
}  // namespace corvantis::agent
