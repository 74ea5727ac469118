// The MCP client over stdio against our own fake server, good and misbehaving.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/process_helpers.h"
#include "core/scoped_env.h"
#include "fakes/mcp_servers.h"
#include "fakes/test_support.h"

namespace corvantis::mcp {
namespace {

using core::Json;
using namespace std::chrono_literals;
using testing::fake_mcp_params;

// Ten seconds for starting and for each call; the time-out tests lower one of them.
Limits stdio_test_limits() {
  Limits limits;
  limits.start_timeout = 10s;
  limits.call_timeout = 10s;
  return limits;
}

TEST(McpStdioClientTest, ListsAndCallsTools) {
  auto session = make_session(fake_mcp_params(), stdio_test_limits());
  auto tools = session->list_tools();
  // The fake offers echo, add and sleep, in that order; descriptions and input schemas pass
  // through unchanged.
  EXPECT_EQ(testing::tool_names(tools), (std::vector<std::string>{"echo", "add", "sleep"}));
  EXPECT_EQ(tools[0].description, "The fake's echo tool");
  EXPECT_EQ(tools[0].input_schema["properties"]["text"]["type"], "string");

  CallResult echoed = session->call_tool("echo", Json{{"text", "hello there"}});
  EXPECT_EQ(echoed.text, "hello there");
  EXPECT_FALSE(echoed.is_error);
  // add answers its sum as text, here 2 + 40.
  EXPECT_EQ(session->call_tool("add", Json{{"a", 2}, {"b", 40}}).text, "42");
  session->close();
}

TEST(McpStdioClientTest, ListsEveryPageAndAcceptsEarlierProtocolVersions) {
  // With five tools and pages of two, the client must follow the cursor through three pages, 2 + 2
  // + 1, and join them in order.
  auto paged = make_session(fake_mcp_params({"--tools", "t1,t2,t3,t4,t5", "--page-size", "2"}), stdio_test_limits());
  EXPECT_EQ(testing::tool_names(paged->list_tools()), (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));

  // Each earlier version the fake answers with must be accepted.
  for (const char* version : {"2025-06-18", "2025-03-26", "2024-11-05"}) {
    auto session = make_session(fake_mcp_params({"--protocol", version}), stdio_test_limits());
    EXPECT_EQ(session->list_tools().size(), 3u) << version;
  }
  // make_session does not contact the server; the unknown version surfaces at the first list_tools
  // as a ProtocolError naming it.
  auto unknown = make_session(fake_mcp_params({"--protocol", "1999-01-01"}), stdio_test_limits());
  McpError e = testing::mcp_error_of([&] { unknown->list_tools(); });
  EXPECT_EQ(e.type_name(), "ProtocolError");
  EXPECT_NE(std::string(e.what()).find("1999-01-01"), std::string::npos) << e.what();
}

TEST(McpStdioClientTest, ServerThatExitsAtOnceFailsWithItsStandardError) {
  auto session = make_session(fake_mcp_params({"--exit-at-once"}), stdio_test_limits());
  McpError e = testing::mcp_error_of([&] { session->list_tools(); });
  EXPECT_EQ(e.type_name(), "ConnectionError");
  // The message carries the exit status as well as the server's standard error text.
  EXPECT_NE(std::string(e.what()).find("exited with status 3"), std::string::npos) << e.what();
  EXPECT_NE(std::string(e.what()).find("fake_mcp_server: exiting at once as asked"), std::string::npos) << e.what();
}

TEST(McpStdioClientTest, ProgramThatCannotBeStartedIsAConnectionError) {
  auto params = fake_mcp_params();
  params.command = "/nonexistent/mcp-server";
  // Starting fails only at first use, as a ConnectionError that names the command.
  McpError e = testing::mcp_error_of([&] { make_session(params, stdio_test_limits())->list_tools(); });
  EXPECT_EQ(e.type_name(), "ConnectionError");
  EXPECT_NE(std::string(e.what()).find("/nonexistent/mcp-server"), std::string::npos) << e.what();
}

TEST(McpStdioClientTest, GarbageLinesAreSkipped) {
  auto session = make_session(fake_mcp_params({"--garbage"}), stdio_test_limits());
  // Lines that are not JSON-RPC are skipped, and answers after them still reach their callers.
  EXPECT_EQ(session->list_tools().size(), 3u);
  EXPECT_EQ(session->call_tool("echo", Json{{"text", "still fine"}}).text, "still fine");
}

TEST(McpStdioClientTest, HangingServerTimesOutAndItsProcessGroupIsEnded) {
  testing::TempDir dir;
  Limits limits = stdio_test_limits();
  limits.start_timeout = 500ms;
  // The fake hangs before answering initialize and starts a grandchild; both pids go to the file.
  auto session = make_session(fake_mcp_params({"--hang", "--grandchild", "--pid-file", (dir / "pids").string()}), limits);
  McpError e = testing::mcp_error_of([&] { session->list_tools(); });
  EXPECT_EQ(e.type_name(), "TimeoutError");
  EXPECT_NE(std::string(e.what()).find("did not answer initialize within 500 ms"), std::string::npos) << e.what();
  auto pids = testing::read_pid_file(dir / "pids");
  ASSERT_EQ(pids.size(), 2u);
  // The server and its grandchild must both end, so the time-out ends the whole process group, not
  // only the direct child.
  for (pid_t pid : pids) EXPECT_TRUE(testing::process_ends(pid)) << pid;
}

TEST(McpStdioClientTest, SlowStartWithinTheLimitLoads) {
  Limits limits = stdio_test_limits();
  limits.start_timeout = 5s;
  // A 300 ms start delay is well inside the 5 s start limit, so the session loads normally.
  auto session = make_session(fake_mcp_params({"--start-delay-ms", "300"}), limits);
  EXPECT_EQ(session->list_tools().size(), 3u);
}

TEST(McpStdioClientTest, OverlongAnswerIsAnErrorAndTheSessionGoesOn) {
  Limits limits = stdio_test_limits();
  limits.max_message_bytes = 1 << 20;
  // Calls are answered with a 3 MiB line (3 << 20 = 3145728 bytes) against a 1 MiB limit (1 << 20
  // = 1048576), the number the message must name.
  auto session = make_session(fake_mcp_params({"--huge-line", std::to_string(3 << 20)}), limits);
  ASSERT_EQ(session->list_tools().size(), 3u);
  McpError e = testing::mcp_error_of([&] { session->call_tool("echo", Json{{"text", "x"}}); });
  EXPECT_EQ(e.type_name(), "ProtocolError");
  EXPECT_NE(std::string(e.what()).find("larger than 1048576 bytes"), std::string::npos) << e.what();
  EXPECT_EQ(session->list_tools().size(), 3u);  // the stream is in step again
}

TEST(McpStdioClientTest, ServerThatDiesMidCallFailsThatCallAndIsRestartedOnceAtTheNext) {
  testing::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  auto session = make_session(
      fake_mcp_params({"--die-mid-call", "--die-once-file", (dir / "died").string(), "--pid-file", pid_file}), stdio_test_limits());
  ASSERT_EQ(session->list_tools().size(), 3u);
  const pid_t first = testing::read_pid_file(pid_file).at(0);

  McpError e = testing::mcp_error_of([&] { session->call_tool("echo", Json{{"text", "x"}}); });
  EXPECT_EQ(e.type_name(), "ConnectionError");
  // The message includes the dying server's own parting text.
  EXPECT_NE(std::string(e.what()).find("dying mid-call as asked"), std::string::npos) << e.what();

  EXPECT_EQ(session->call_tool("echo", Json{{"text", "again"}}).text, "again");
  // A new pid in the file shows the next call started a new server and then succeeded.
  EXPECT_NE(testing::read_pid_file(pid_file).at(0), first);
}

TEST(McpStdioClientTest, ServerThatDiesAtEveryCallMakesEachCallFailWithoutLooping) {
  auto session = make_session(fake_mcp_params({"--die-mid-call"}), stdio_test_limits());
  // A server that dies on every call gives one ConnectionError per call; each call must fail
  // rather than restart in a loop.
  for (int i = 0; i < 3; ++i) {
    McpError e = testing::mcp_error_of([&] { session->call_tool("echo", Json{{"text", "x"}}); });
    EXPECT_EQ(e.type_name(), "ConnectionError") << e.what();
  }
}

TEST(McpStdioClientTest, ServerRequestsAreAnsweredAndNotificationsIgnored) {
  // The fake checks our answers to ping, roots/list and an unknown method before it answers.
  auto session = make_session(fake_mcp_params({"--notify"}), stdio_test_limits());
  EXPECT_EQ(session->list_tools().size(), 3u);
  CallResult result = session->call_tool("echo", Json{{"text", "answered"}});
  EXPECT_FALSE(result.is_error) << result.text;
  EXPECT_EQ(result.text, "answered");
}

TEST(McpStdioClientTest, ResultsBecomeText) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string text;
    bool is_error;
  };
  // Each case starts its own server with different flags. Base64 sizes are decoded lengths: AAAA
  // is 4 characters, so 3 bytes, and AAAAAAAA 6. Blocks join with newlines and an empty block
  // still adds its line, hence a, empty, b. A resource with text shows the text; a link or blob
  // shows its uri. structuredContent is dumped only when content is empty.
  const std::vector<Case> cases = {
      {"json-rpc error", {"--error-call"}, "tool exploded (code -32000)", true},
      {"isError", {"--is-error"}, "hi", true},
      {"image named", {"--image"}, "hi\n[image: image/png, 8 bytes]", false},
      {"blocks joined, empty ones kept",
       {"--result", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}]})"},
       "a\n\nb",
       false},
      {"audio and resources named",
       {"--result",
        R"({"content":[{"type":"audio","mimeType":"audio/wav","data":"AAAA"},{"type":"resource_link","uri":"file:///x.txt","name":"x"},)"
        R"({"type":"resource","resource":{"uri":"mem://a","text":"inline text"}},{"type":"resource","resource":{"uri":"mem://b","mimeType":"application/pdf","blob":"AAAAAAAA"}}]})"},
       "[audio: audio/wav, 3 bytes]\n[resource: file:///x.txt]\ninline text\n[resource: mem://b, application/pdf, 6 bytes]",
       false},
      {"structured content without content", {"--result", R"({"content":[],"structuredContent":{"t":21}})"}, "{\"t\": 21}", false},
      {"structured content beside content",
       {"--result", R"({"content":[{"type":"text","text":"shown"}],"structuredContent":{"t":21}})"},
       "shown",
       false},
  };
  for (const Case& c : cases) {
    auto session = make_session(fake_mcp_params(c.args), stdio_test_limits());
    CallResult result = session->call_tool("echo", Json{{"text", "hi"}});
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(result.is_error, c.is_error) << c.name;
  }
}

TEST(McpStdioClientTest, ChildEnvironmentIsAnAllowListPlusTheEntryUnlessInherited) {
  testing::ScopedEnv env;
  env.set("OPENAI_API_KEY", "sk-should-not-leak");
  env.set("LC_CTYPE", "C.UTF-8");
  env.set("HTTPS_PROXY", "http://proxy.invalid:3128");
  // Each dump starts a fresh server that reports its environment as JSON through the env_dump
  // tool.
  auto dump = [](bool inherit) {
    auto params = fake_mcp_params({"--env-dump"});
    params.env = {{"SERVER_TOKEN", "given"}, {"PATH", "/usr/bin:/bin"}};
    params.inherit_env = inherit;
    return core::parse_json_or_discarded(make_session(params, stdio_test_limits())->call_tool("env_dump", Json::object()).text);
  };
  // Without inheritance the parent's API key stays out, the locale and proxy variables and HOME
  // pass through the allow-list, and the entry's own values, PATH included, override the parent's.
  Json base = dump(false);
  ASSERT_TRUE(base.is_object());
  EXPECT_FALSE(base.contains("OPENAI_API_KEY"));
  EXPECT_EQ(base.value("SERVER_TOKEN", ""), "given");
  EXPECT_EQ(base.value("PATH", ""), "/usr/bin:/bin");  // the entry wins
  EXPECT_EQ(base.value("LC_CTYPE", ""), "C.UTF-8");
  EXPECT_EQ(base.value("HTTPS_PROXY", ""), "http://proxy.invalid:3128");
  // HOME is only compared when the parent has it set.
  if (core::Env::is_set("HOME")) EXPECT_EQ(base.value("HOME", ""), *core::Env::get("HOME"));

  // With inherit_env the whole parent environment passes, and the entry's values still apply.
  Json inherited = dump(true);
  EXPECT_EQ(inherited.value("OPENAI_API_KEY", ""), "sk-should-not-leak");
  EXPECT_EQ(inherited.value("SERVER_TOKEN", ""), "given");
}

TEST(McpStdioClientTest, StopTokenCancelsACallAndEndsTheServer) {
  testing::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  auto session = make_session(fake_mcp_params({"--pid-file", pid_file}), stdio_test_limits());
  ASSERT_EQ(session->list_tools().size(), 3u);
  const pid_t first = testing::read_pid_file(pid_file).at(0);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  // A 60 s sleep is cancelled after 200 ms; the cancellation must also end the server process.
  McpError e = testing::mcp_error_of([&] { session->call_tool("sleep", Json{{"ms", 60000}}, stop.get_token()); });
  stopper.join();
  EXPECT_EQ(e.type_name(), "CancelledError") << e.what();
  EXPECT_TRUE(testing::process_ends(first));
  // The next call starts a new server and succeeds.
  EXPECT_EQ(session->call_tool("echo", Json{{"text", "restarted"}}).text, "restarted");
}

TEST(McpStdioClientTest, CallTimeOutEndsTheServerAndTheNextCallRestartsIt) {
  testing::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  Limits limits = stdio_test_limits();
  limits.call_timeout = 300ms;
  auto session = make_session(fake_mcp_params({"--pid-file", pid_file}), limits);
  ASSERT_EQ(session->list_tools().size(), 3u);
  const pid_t first = testing::read_pid_file(pid_file).at(0);
  // The 300 ms call limit runs out during a 60 s sleep; the message names the method and the
  // limit, and the server process is ended.
  McpError e = testing::mcp_error_of([&] { session->call_tool("sleep", Json{{"ms", 60000}}); });
  EXPECT_EQ(e.type_name(), "TimeoutError");
  EXPECT_NE(std::string(e.what()).find("did not answer tools/call within 300 ms"), std::string::npos) << e.what();
  EXPECT_TRUE(testing::process_ends(first));
  EXPECT_EQ(session->call_tool("echo", Json{{"text", "back"}}).text, "back");
}

TEST(McpStdioClientTest, ConcurrentCallsOnOneSessionGetTheirOwnAnswers) {
  auto session = make_session(fake_mcp_params(), stdio_test_limits());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads make 25 echo calls each, 200 in all, over one server; each thread must get the
  // answer to its own request, so answers have to reach their own callers rather than be taken in
  // arrival order.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string text = "thread " + std::to_string(t) + " call " + std::to_string(i);
        if (session->call_tool("echo", Json{{"text", text}}).text != text) ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(McpStdioClientTest, CloseEndsTheProcessGroupAndLaterCallsFail) {
  testing::TempDir dir;
  auto session = make_session(fake_mcp_params({"--grandchild", "--pid-file", (dir / "pids").string()}), stdio_test_limits());
  ASSERT_EQ(session->list_tools().size(), 3u);
  auto pids = testing::read_pid_file(dir / "pids");
  ASSERT_EQ(pids.size(), 2u);
  session->close();
  // A second close is harmless.
  session->close();
  for (pid_t pid : pids) EXPECT_TRUE(testing::process_ends(pid)) << pid;
  // After close a call fails with ConnectionError instead of restarting the server as it does
  // after a time-out.
  EXPECT_EQ(testing::mcp_error_of([&] { session->call_tool("echo", Json{{"text", "x"}}); }).type_name(), "ConnectionError");
}

TEST(McpStdioClientTest, CloseAllSessionsEndsEveryLiveServer) {
  testing::TempDir dir;
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(make_session(fake_mcp_params({"--pid-file", (dir / std::to_string(i)).string()}), stdio_test_limits()));
    ASSERT_EQ(sessions.back()->list_tools().size(), 3u);
  }
  // The sessions are still held by the vector, so close_all_sessions has to end the servers of
  // live Session objects without going through these handles.
  close_all_sessions();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(testing::process_ends(testing::read_pid_file(dir / std::to_string(i)).at(0))) << i;
}

TEST(McpStdioClientTest, UnknownTransportIsRefused) {
  auto params = fake_mcp_params();
  params.transport = "sse";
  // The transport name is checked in make_session itself, and the message quotes it.
  McpError e = testing::mcp_error_of([&] { make_session(params, stdio_test_limits()); });
  EXPECT_EQ(e.type_name(), "McpError");
  EXPECT_NE(std::string(e.what()).find("'sse'"), std::string::npos) << e.what();
}

}  // namespace
}  // namespace corvantis::mcp
