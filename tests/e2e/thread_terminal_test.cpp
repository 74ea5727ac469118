// A chat thread's terminal through the real binary: open it, type into it and watch the shell over
// the terminal WebSocket, run a command and get its output and directory, read the git state while
// another process commits in the same repository, and close it twice.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvantis/core/process.h"
#include "fakes/backend_process.h"
#include "fakes/terminal_channel_client.h"

namespace corvantis::testing {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

class ThreadTerminalE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
    std::filesystem::create_directories(repo_);
  }
  ClientResponse call(const std::string& method, const std::string& leaf,
                      const std::optional<ordered_json>& body = std::nullopt) {
    ClientRequest request{.method = method, .url = backend_.url("/api/agent/threads/chat-1/" + leaf), .timeout = 60s};
    if (body) {
      request.headers = {{"Content-Type", "application/json"}};
      request.body = body->dump();
    }
    return http_request(request);
  }
  ordered_json answer(const ClientResponse& response) {
    EXPECT_EQ(response.status, 200) << response.body << response.error;
    return ordered_json::parse(response.body);
  }
  core::ProcessResult shell(const std::string& script) {
    core::ProcessOptions options;
    options.argv = {"bash", "-ec", script};
    options.cwd = repo_;
    options.timeout = 120s;
    return core::run_process(options);
  }

  BackendProcess backend_{EnvMap{{"GITHUB_TOKEN", ""}}};
  std::filesystem::path repo_ = backend_.home() / "work repo";
};

TEST_F(ThreadTerminalE2eTest, OpenTypeExecGitStateAndClose) {
  ASSERT_EQ(shell("git init -q -b main; echo a > tracked.txt; echo 0 > counter.txt;"
                  " git add .; git -c user.name=T -c user.email=t@example.com commit -q -m init;"
                  " echo b > 'staged file.txt'; git add 'staged file.txt'; echo c > tracked.txt; echo d > 'new file.txt'")
                .exit_code,
            0);

  ordered_json opened = answer(call("POST", "pty-session", ordered_json{{"cwd", repo_.string()}}));
  const std::string id = opened["session_id"];
  EXPECT_EQ(opened["thread_id"], "chat-1");

  // The embedded terminal attaches to the session and sees what was typed through the route.
  TerminalChannelClient terminal(backend_.port());
  ASSERT_TRUE(terminal.send({{"session_id", id}, {"type", "attach"}}));
  ASSERT_FALSE(terminal.until("attached").is_null());
  EXPECT_EQ(answer(call("POST", "pty-input", ordered_json{{"data", "ls\r"}})),
            (ordered_json{{"thread_id", "chat-1"}, {"session_id", id}, {"bytes", 3}}));
  EXPECT_TRUE(terminal.output_contains("new file.txt"));

  ordered_json ran = answer(call("POST", "exec", ordered_json{{"command", "echo out-$((20+22)); cd .. && pwd"}}));
  EXPECT_EQ(ran["session_id"], id);
  EXPECT_EQ(ran["status"], "completed");
  EXPECT_EQ(ran["exit_code"], 0);
  EXPECT_EQ(ran["output"], "out-42\n" + backend_.home().string());
  EXPECT_EQ(ran["cwd"], backend_.home().string());
  EXPECT_TRUE(terminal.output_contains("out-42"));  // the user watched it run
  EXPECT_EQ(answer(call("GET", "pty-cwd"))["cwd"], backend_.home().string());
  answer(call("POST", "exec", ordered_json{{"command", "cd '" + repo_.string() + "'"}}));

  // Another process commits in a loop (only counter.txt, so the other changes stay as they are) while
  // the git state is read; none of its commits may find the index locked.
  std::atomic<bool> finished{false};
  core::ProcessResult committed;
  std::thread committer([&] {
    committed = shell("for i in $(seq 1 60); do echo $i > counter.txt;"
                      " git -c user.name=T -c user.email=t@example.com commit -q -m $i -- counter.txt; done");
    finished = true;
  });
  int reads = 0;
  while (!finished) {
    ordered_json context = answer(call("GET", "git-context"));
    ++reads;
    EXPECT_EQ(context["branch"], "main");
    EXPECT_EQ(context["untracked"], 1);
    // counter.txt may be caught changed, or staged by the commit in progress.
    EXPECT_GE(context["staged"], 1);
    EXPECT_LE(context["staged"], 2);
    EXPECT_GE(context["modified"], 1);
    EXPECT_LE(context["modified"], 2);
  }
  committer.join();
  EXPECT_EQ(committed.exit_code, 0) << committed.err;
  EXPECT_GT(reads, 0);
  EXPECT_EQ(answer(call("GET", "git-context")),
            (ordered_json{{"thread_id", "chat-1"}, {"branch", "main"}, {"modified", 1}, {"staged", 1},
                          {"untracked", 1}, {"ahead", 0}, {"behind", 0}}));
  EXPECT_EQ(answer(call("GET", "git-branches")),
            (ordered_json{{"thread_id", "chat-1"}, {"branches", {"main"}}, {"current", "main"}}));
  EXPECT_EQ(answer(call("GET", "pty-complete?partial=new"))["matches"], ordered_json::array({"new\\ file.txt"}));

  EXPECT_EQ(answer(call("DELETE", "pty-session")), (ordered_json{{"thread_id", "chat-1"}, {"closed", id}}));
  EXPECT_EQ(answer(call("DELETE", "pty-session")), (ordered_json{{"thread_id", "chat-1"}, {"closed", nullptr}}));
  ordered_json sessions = ordered_json::parse(http_get(backend_.url("/api/sessions")).body);
  EXPECT_EQ(sessions["count"], 0);
}

}  // namespace
}  // namespace corvantis::testing
