// The terminal WebSocket channel through a real server on loopback, driven by a real WebSocket
// client: the message protocol, replay on attach, take-over, errors, and clients that stop reading.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "corvantis/core/worker_pool.h"
#include "corvantis/http/server.h"
#include "corvantis/terminal/terminal_routes.h"
#include "fakes/ws_client.h"
#include "terminal/terminal_fixture.h"

namespace corvantis::terminal {
namespace {

using nlohmann::json;
using corvantis::testing::WsClient;
using corvantis::testing::WsClientOptions;
using namespace testing;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server(http::ServerOptions{}); }
  void TearDown() override {
    server->stop();
    thread.join();
    ptys.terminate_all_sessions();
  }
  void start_server(http::ServerOptions options) {
    options.host = "127.0.0.1";
    options.port = 0;
    auto router = std::make_shared<http::Router>();
    register_terminal_routes(*router, ptys, channel);
    server = std::make_unique<http::Server>(router, options, pool);
    server->bind();
    channel.set_main_loop(server->executor());
    thread = std::thread([this] { server->run(); });
  }
  std::unique_ptr<WsClient> client() {
    auto c = std::make_unique<WsClient>(server->port(), "/ws/terminal");
    EXPECT_TRUE(c->connected()) << c->error();
    return c;
  }
  static void send(WsClient& c, const json& message) { ASSERT_TRUE(c.send_text(message.dump())); }
  // The next message, parsed (null when none came).
  static json next(WsClient& c) {
    auto text = c.read();
    return text ? json::parse(*text) : json();
  }
  // Messages up to and including the first of `type`; output data is concatenated into `output`.
  static json until(WsClient& c, const std::string& type, std::string* output = nullptr) {
    for (;;) {
      json m = next(c);
      if (m.is_null() || m["type"] == type) return m;
      if (output && m["type"] == "output") *output += m["data"].get<std::string>();
    }
  }
  // Reads output until it contains `needle`.
  static bool output_contains(WsClient& c, const std::string& needle, std::string* seen = nullptr) {
    std::string all;
    while (all.find(needle) == std::string::npos) {
      json m = next(c);
      if (m.is_null()) return false;
      if (m["type"] == "output") all += m["data"].get<std::string>();
    }
    if (seen) *seen = all;
    return true;
  }
  std::string create(WsClient& c, const std::string& title = "") {
    send(c, {{"session_id", ""}, {"type", "create"}, {"data", title}});
    json created = until(c, "created");
    return created.is_null() ? "" : created["session_id"].get<std::string>();
  }

  TempHome home;
  PTYManager ptys{[] { return std::string(); }};
  WebSocketManager channel{ptys};
  core::WorkerPool pool;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

TEST_F(ChannelTest, CreateStreamsTheShellAndTakesKeystrokes) {
  auto c = client();
  send(*c, {{"session_id", ""}, {"type", "create"}, {"data", "Mine"}});
  json created = next(*c);
  ASSERT_EQ(created["type"], "created");
  std::string id = created["session_id"];
  EXPECT_EQ(created["data"], "Session " + id + " created");
  EXPECT_EQ(ptys.get_session(id)->title(), "Mine");
  send(*c, {{"session_id", id}, {"type", "input"}, {"data", "echo typed-$((40+2))\r"}});
  EXPECT_TRUE(output_contains(*c, "typed-42"));
  send(*c, {{"session_id", id}, {"type", "input"}});  // no data: nothing written, no reply
  send(*c, {{"session_id", id}, {"type", "resize"}, {"cols", 100}, {"rows", "30"}});
  send(*c, {{"session_id", id}, {"type", "input"}, {"data", "stty size\r"}});
  EXPECT_TRUE(output_contains(*c, "30 100"));
}

TEST_F(ChannelTest, MalformedMessagesAreAnsweredAndTheConnectionStaysUsable) {
  auto c = client();
  struct Case {
    std::string frame;
    std::string reply_prefix;
  };
  const Case cases[] = {
      {"hello", "Invalid JSON format"},
      {"{\"type\": \"create\"", "Invalid JSON format"},
      {"[1, 2]", "Invalid message format: "},
      {R"({"type": "create"})", "Invalid message format: "},
      {R"({"session_id": "x"})", "Invalid message format: "},
      {R"({"session_id": "x", "type": "launch"})", "Invalid message format: "},
      {R"({"session_id": 5, "type": "attach"})", "Invalid message format: "},
      {R"({"session_id": "x", "type": "input", "data": 7})", "Invalid message format: "},
      {R"({"session_id": "x", "type": "resize", "cols": "wide", "rows": 2})", "Invalid message format: "},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->send_text(k.frame));
    json reply = next(*c);
    EXPECT_EQ(reply["type"], "error") << k.frame;
    EXPECT_EQ(reply["session_id"], "") << k.frame;
    EXPECT_EQ(reply["data"].get<std::string>().rfind(k.reply_prefix, 0), 0u) << k.frame << " -> " << reply;
  }
  // Accepted types without an action, and ignored resizes, answer nothing: the next reply is the
  // detach's.
  for (const char* ignored : {R"({"session_id": "x", "type": "output", "data": "y"})",
                              R"({"session_id": "x", "type": "resize", "cols": 0, "rows": 10})",
                              R"({"session_id": "x", "type": "resize", "cols": 10})",
                              R"({"session_id": "x", "type": "error", "extra": 1})"})
    ASSERT_TRUE(c->send_text(ignored));
  send(*c, {{"session_id", "never"}, {"type", "detach"}});
  EXPECT_EQ(next(*c), (json{{"session_id", "never"}, {"type", "detached"}, {"data", "Detached from session never"}}));
}

TEST_F(ChannelTest, UnknownSessionsGetTheirErrors) {
  auto c = client();
  struct Case {
    json message;
    std::string data;
  };
  const Case cases[] = {
      {{{"session_id", "s1"}, {"type", "attach"}}, "Session s1 not found"},
      {{{"session_id", "s1"}, {"type", "input"}, {"data", "x"}}, "Session s1 not found or inactive"},
      {{{"session_id", "s1"}, {"type", "input"}}, "Session s1 not found or inactive"},
      {{{"session_id", "s1"}, {"type", "resize"}, {"cols", 80}, {"rows", 24}}, "Failed to resize session s1"},
      {{{"session_id", "s1"}, {"type", "destroy"}}, "Session s1 not found"},
  };
  for (const auto& k : cases) {
    send(*c, k.message);
    EXPECT_EQ(next(*c), (json{{"session_id", "s1"}, {"type", "error"}, {"data", k.data}})) << k.message;
  }
}

TEST_F(ChannelTest, AttachReplaysBeforeConfirmingAndTakesTheSessionOver) {
  auto first = client();
  std::string id = create(*first);
  ASSERT_FALSE(id.empty());
  send(*first, {{"session_id", id}, {"type", "input"}, {"data", "echo before-attach\r"}});
  ASSERT_TRUE(output_contains(*first, "before-attach"));
  ASSERT_TRUE(eventually([&] { return ptys.get_session(id)->get_replay_snapshot().find("before-attach") != std::string::npos; }));

  auto second = client();
  send(*second, {{"session_id", id}, {"type", "attach"}});
  json replay = next(*second);
  EXPECT_EQ(replay["type"], "output");
  EXPECT_NE(replay["data"].get<std::string>().find("before-attach"), std::string::npos);
  EXPECT_EQ(next(*second), (json{{"session_id", id}, {"type", "attached"}, {"data", "Attached to session " + id}}));

  // Output now goes to the second connection only.
  send(*second, {{"session_id", id}, {"type", "input"}, {"data", "echo for-second\r"}});
  EXPECT_TRUE(output_contains(*second, "for-second"));
  send(*first, {{"session_id", "other"}, {"type", "detach"}});
  std::string first_output;
  until(*first, "detached", &first_output);
  EXPECT_EQ(first_output.find("for-second"), std::string::npos);

  // The first connection letting go does not disturb the second.
  send(*first, {{"session_id", id}, {"type", "detach"}});
  EXPECT_EQ(until(*first, "detached")["session_id"], id);
  first->close();
  send(*second, {{"session_id", id}, {"type", "input"}, {"data", "echo still-second\r"}});
  EXPECT_TRUE(output_contains(*second, "still-second"));
}

TEST_F(ChannelTest, AttachingToASilentSessionSendsOnlyTheConfirmation) {
  write_script(home.path() / "silent", "exec sleep 300\n");
  auto id = ptys.create_session("Quiet", (home.path() / "silent").string());
  ASSERT_TRUE(id);
  auto c = client();
  send(*c, {{"session_id", *id}, {"type", "attach"}});
  EXPECT_EQ(next(*c)["type"], "attached");
}

TEST_F(ChannelTest, SessionsOutliveTheirConnection) {
  std::string id;
  {
    auto c = client();
    id = create(*c);
    send(*c, {{"session_id", id}, {"type", "input"}, {"data", "sleep 0.3; echo while-away\r"}});
    c->close();
  }
  ASSERT_TRUE(eventually([&] { return ptys.get_session(id)->get_replay_snapshot().find("while-away\r\n") != std::string::npos; }));
  auto again = client();
  send(*again, {{"session_id", id}, {"type", "attach"}});
  std::string replayed;
  EXPECT_EQ(until(*again, "attached", &replayed)["session_id"], id);
  EXPECT_NE(replayed.find("while-away"), std::string::npos);
  EXPECT_TRUE(ptys.get_session(id)->active());
}

TEST_F(ChannelTest, EndOfSessionReachesTheSubscriber) {
  auto c = client();
  std::string id = create(*c);
  send(*c, {{"session_id", id}, {"type", "input"}, {"data", "exit\r"}});
  EXPECT_TRUE(output_contains(*c, "\r\n[Session " + id + " ended]\r\n"));

  std::string other = create(*c);
  send(*c, {{"session_id", other}, {"type", "destroy"}});
  std::string output;
  EXPECT_EQ(until(*c, "destroyed", &output), (json{{"session_id", other}, {"type", "destroyed"}, {"data", "Session " + other + " terminated"}}));
  EXPECT_NE(output.find("[Session " + other + " ended]"), std::string::npos);
  EXPECT_EQ(ptys.get_session(other), nullptr);
}

TEST_F(ChannelTest, BinaryFramesEndTheConnection) {
  auto c = client();
  ASSERT_TRUE(c->send_binary("\x01\x02"));
  EXPECT_EQ(c->read(), std::nullopt);
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(c->close_code(), 1003);
}

class SlowClientTest : public ChannelTest {
 protected:
  void SetUp() override {
    http::ServerOptions options;
    options.ws_queue_frames = 32;  // small, so overflow comes quickly
    start_server(options);
  }
};

TEST_F(SlowClientTest, AClientThatStopsReadingIsDroppedAndTheSessionGoesOn) {
  WsClientOptions options;
  options.port = server->port();
  options.path = "/ws/terminal";
  options.receive_buffer_bytes = 4096;
  WsClient slow(options);
  ASSERT_TRUE(slow.connected());
  std::string id = create(slow);
  ASSERT_FALSE(id.empty());
  send(slow, {{"session_id", id}, {"type", "input"}, {"data", "yes flooding-output\r"}});

  // Without reading, the connection's queue overflows and the server drops it: what the client then
  // reads is finite and ends with the connection closed.
  std::size_t messages = 0;
  while (slow.read(30s)) ++messages;
  EXPECT_TRUE(slow.closed());
  EXPECT_FALSE(slow.timed_out());

  auto session = ptys.get_session(id);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->active());
  auto reader = client();
  send(*reader, {{"session_id", id}, {"type", "attach"}});
  std::string replayed;
  until(*reader, "attached", &replayed);
  EXPECT_NE(replayed.find("flooding-output"), std::string::npos);
  EXPECT_LE(replayed.size(), 2 * 65536u + 65536u);
  send(*reader, {{"session_id", id}, {"type", "input"}, {"data", "\x03"}});
  send(*reader, {{"session_id", id}, {"type", "input"}, {"data", "echo calm-again\r"}});
  EXPECT_TRUE(output_contains(*reader, "calm-again"));
}

}  // namespace
}  // namespace corvantis::terminal
