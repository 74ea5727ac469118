// The terminal WebSocket channel through a real server on loopback, driven by a real WebSocket
// client: the message protocol, replay on attach, take-over, errors, and clients that stop reading.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "corvantis/core/worker_pool.h"
#include "corvantis/http/server.h"
#include "corvantis/terminal/terminal_routes.h"
#include "fakes/terminal_channel_client.h"
#include "terminal/terminal_fixture.h"

namespace corvantis::terminal {
namespace {

using nlohmann::json;
using corvantis::testing::TerminalChannelClient;
using corvantis::testing::WsClientOptions;
using namespace testing;

// Each test gets its own HOME, a PTYManager, a WebSocketManager over it and a real HTTP server on
// loopback, with the server running on its own thread. Members are destroyed in reverse order, so
// the server and its thread are handled in TearDown, before the managers they use are destroyed.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server(http::ServerOptions{}); }
  // Stopping first lets run() return, so the join does not block. A std::thread that is still
  // joinable at destruction calls std::terminate. Sessions are ended after the server is down, so
  // no shell outlives the test.
  void TearDown() override {
    server->stop();
    thread.join();
    ptys.terminate_all_sessions();
  }
  // Subclasses call this from their own SetUp with altered options. The host and port are always
  // forced, whatever the caller passed.
  void start_server(http::ServerOptions options) {
    options.host = "127.0.0.1";
    // Port 0 lets the system choose a free port; server->port() reports the one actually bound,
    // and both client helpers connect to it.
    options.port = 0;
    auto router = std::make_shared<http::Router>();
    register_terminal_routes(*router, ptys, channel);
    server = std::make_unique<http::Server>(router, options, pool);
    server->bind();
    // The channel is handed the server's executor before the run thread starts.
    channel.set_main_loop(server->executor());
    thread = std::thread([this] { server->run(); });
  }
  // The connection check is an EXPECT rather than an ASSERT, so a failed connect is reported with
  // the client's error text, but the client is still returned.
  std::unique_ptr<TerminalChannelClient> client() {
    auto c = std::make_unique<TerminalChannelClient>(server->port());
    EXPECT_TRUE(c->ws().connected()) << c->ws().error();
    return c;
  }
  // A client with a small receive buffer, so the server's queue is what holds unread output.
  std::unique_ptr<TerminalChannelClient> slow_client() {
    WsClientOptions options;
    options.port = server->port();
    options.path = "/ws/terminal";
    options.receive_buffer_bytes = 4096;
    auto c = std::make_unique<TerminalChannelClient>(options);
    EXPECT_TRUE(c->ws().connected());
    return c;
  }
  TempHome home;
  PTYManager ptys{[] { return std::string(); }};
  WebSocketManager channel{ptys};
  core::WorkerPool pool;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

// The title in "data" becomes the session title. Arithmetic expansion makes "typed-42" appear only
// when the shell has run the command; the terminal's echo of the typed line shows "$((40+2))"
// instead.
TEST_F(ChannelTest, CreateStreamsTheShellAndTakesKeystrokes) {
  auto c = client();
  ASSERT_TRUE(c->send({{"session_id", ""}, {"type", "create"}, {"data", "Mine"}}));
  json created = c->next();
  ASSERT_EQ(created["type"], "created");
  std::string id = created["session_id"];
  EXPECT_EQ(created["data"], "Session " + id + " created");
  EXPECT_EQ(ptys.get_session(id)->title(), "Mine");
  ASSERT_TRUE(c->send({{"session_id", id}, {"type", "input"}, {"data", "echo typed-$((40+2))\r"}}));
  EXPECT_TRUE(c->output_contains("typed-42"));
  ASSERT_TRUE(c->send({{"session_id", id}, {"type", "input"}}));  // no data: nothing written, no reply
  // cols is sent as a number and rows as a numeric string, and both are taken. stty size prints
  // rows then columns, so the expected text is "30 100".
  ASSERT_TRUE(c->send({{"session_id", id}, {"type", "resize"}, {"cols", 100}, {"rows", "30"}}));
  ASSERT_TRUE(c->send({{"session_id", id}, {"type", "input"}, {"data", "stty size\r"}}));
  EXPECT_TRUE(c->output_contains("30 100"));
}

TEST_F(ChannelTest, MalformedMessagesAreAnsweredAndTheConnectionStaysUsable) {
  auto c = client();
  struct Case {
    std::string frame;
    std::string reply_prefix;
  };
  // Two frames are not JSON and one is JSON but not an object. The rest are objects that lack a
  // field, name an unknown type, or carry a field of the wrong JSON type or an unusable number.
  // All of them are answered with an error whose session_id is empty.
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
      {R"({"session_id": "x", "type": "resize", "cols": 18446744073709551615, "rows": 2})", "Invalid message format: "},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->ws().send_text(k.frame));
    json reply = c->next();
    EXPECT_EQ(reply["type"], "error") << k.frame;
    EXPECT_EQ(reply["session_id"], "") << k.frame;
    // rfind(prefix, 0) == 0 is a starts-with test: only the start of the reply text is fixed.
    EXPECT_EQ(reply["data"].get<std::string>().rfind(k.reply_prefix, 0), 0u) << k.frame << " -> " << reply;
  }
  // Accepted types without an action, and ignored resizes, answer nothing: the next reply is the
  // detach's.
  for (const char* ignored : {R"({"session_id": "x", "type": "output", "data": "y"})",
                              R"({"session_id": "x", "type": "resize", "cols": 0, "rows": 10})",
                              R"({"session_id": "x", "type": "resize", "cols": 10})",
                              R"({"session_id": "x", "type": "error", "extra": 1})"})
    ASSERT_TRUE(c->ws().send_text(ignored));
  // A detach of a session that never existed still answers "detached", so it works as a marker. If
  // any of the ignored frames had drawn a reply, next() would return that reply instead.
  ASSERT_TRUE(c->send({{"session_id", "never"}, {"type", "detach"}}));
  EXPECT_EQ(c->next(), (json{{"session_id", "never"}, {"type", "detached"}, {"data", "Detached from session never"}}));
}

TEST_F(ChannelTest, UnknownSessionsGetTheirErrors) {
  auto c = client();
  struct Case {
    json message;
    std::string data;
  };
  // Each message type produces its own error text for a missing session. An input without data
  // still gets the not-found error.
  const Case cases[] = {
      {{{"session_id", "s1"}, {"type", "attach"}}, "Session s1 not found"},
      {{{"session_id", "s1"}, {"type", "input"}, {"data", "x"}}, "Session s1 not found or inactive"},
      {{{"session_id", "s1"}, {"type", "input"}}, "Session s1 not found or inactive"},
      {{{"session_id", "s1"}, {"type", "resize"}, {"cols", 80}, {"rows", 24}}, "Failed to resize session s1"},
      {{{"session_id", "s1"}, {"type", "destroy"}}, "Session s1 not found"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->send(k.message));
    EXPECT_EQ(c->next(), (json{{"session_id", "s1"}, {"type", "error"}, {"data", k.data}})) << k.message;
  }
}

TEST_F(ChannelTest, AttachReplaysBeforeConfirmingAndTakesTheSessionOver) {
  auto first = client();
  std::string id = first->create();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(first->send({{"session_id", id}, {"type", "input"}, {"data", "echo before-attach\r"}}));
  ASSERT_TRUE(first->output_contains("before-attach"));
  // Waits until the session's replay snapshot holds the text, not just the first client's stream.
  // Otherwise the attach could replay a snapshot taken before the echo was recorded.
  ASSERT_TRUE(eventually([&] { return ptys.get_session(id)->get_replay_snapshot().find("before-attach") != std::string::npos; }));

  auto second = client();
  ASSERT_TRUE(second->send({{"session_id", id}, {"type", "attach"}}));
  // The replayed history arrives as an ordinary output message, and it comes before the "attached"
  // confirmation.
  json replay = second->next();
  EXPECT_EQ(replay["type"], "output");
  EXPECT_NE(replay["data"].get<std::string>().find("before-attach"), std::string::npos);
  EXPECT_EQ(second->next(), (json{{"session_id", id}, {"type", "attached"}, {"data", "Attached to session " + id}}));

  // Output now goes to the second connection only.
  ASSERT_TRUE(second->send({{"session_id", id}, {"type", "input"}, {"data", "echo for-second\r"}}));
  EXPECT_TRUE(second->output_contains("for-second"));
  // A detach from an unrelated session serves as a marker. Output routed to the first connection
  // would arrive before this reply, so until() collects everything the first connection received
  // up to that point.
  ASSERT_TRUE(first->send({{"session_id", "other"}, {"type", "detach"}}));
  std::string first_output;
  first->until("detached", &first_output);
  EXPECT_EQ(first_output.find("for-second"), std::string::npos);

  // The first connection letting go does not disturb the second.
  ASSERT_TRUE(first->send({{"session_id", id}, {"type", "detach"}}));
  EXPECT_EQ(first->until("detached")["session_id"], id);
  first->ws().close();
  ASSERT_TRUE(second->send({{"session_id", id}, {"type", "input"}, {"data", "echo still-second\r"}}));
  EXPECT_TRUE(second->output_contains("still-second"));
}

TEST_F(ChannelTest, AttachingToASilentSessionSendsOnlyTheConfirmation) {
  // The script only sleeps, so the session has no output to replay. The first reply to the attach
  // must therefore be the confirmation itself.
  write_script(home.path() / "silent", "exec sleep 300\n");
  auto id = ptys.create_session("Quiet", (home.path() / "silent").string());
  ASSERT_TRUE(id);
  auto c = client();
  ASSERT_TRUE(c->send({{"session_id", *id}, {"type", "attach"}}));
  EXPECT_EQ(c->next()["type"], "attached");
}

TEST_F(ChannelTest, SessionsOutliveTheirConnection) {
  std::string id;
  {
    auto c = client();
    id = c->create();
    // The sleep makes the echo happen after the connection is closed. The output can then only
    // reach the new client through the replay.
    ASSERT_TRUE(c->send({{"session_id", id}, {"type", "input"}, {"data", "sleep 0.3; echo while-away\r"}}));
    c->ws().close();
  }
  // Waits until the session itself has recorded the delayed output, before attaching again.
  ASSERT_TRUE(eventually([&] { return ptys.get_session(id)->get_replay_snapshot().find("while-away\r\n") != std::string::npos; }));
  auto again = client();
  ASSERT_TRUE(again->send({{"session_id", id}, {"type", "attach"}}));
  std::string replayed;
  EXPECT_EQ(again->until("attached", &replayed)["session_id"], id);
  EXPECT_NE(replayed.find("while-away"), std::string::npos);
  EXPECT_TRUE(ptys.get_session(id)->active());
}

TEST_F(ChannelTest, EndOfSessionReachesTheSubscriber) {
  auto c = client();
  std::string id = c->create();
  ASSERT_TRUE(c->send({{"session_id", id}, {"type", "input"}, {"data", "exit\r"}}));
  // The end of a session is reported inside the output stream as a bracketed line with CRLF on
  // both sides.
  EXPECT_TRUE(c->output_contains("\r\n[Session " + id + " ended]\r\n"));

  std::string other = c->create();
  ASSERT_TRUE(c->send({{"session_id", other}, {"type", "destroy"}}));
  std::string output;
  // The destroy reply comes after the session's end banner. until() stops at "destroyed", and the
  // banner is found in the output collected before it.
  EXPECT_EQ(c->until("destroyed", &output), (json{{"session_id", other}, {"type", "destroyed"}, {"data", "Session " + other + " terminated"}}));
  EXPECT_NE(output.find("[Session " + other + " ended]"), std::string::npos);
  EXPECT_EQ(ptys.get_session(other), nullptr);
}

TEST_F(ChannelTest, BinaryFramesEndTheConnection) {
  auto c = client();
  ASSERT_TRUE(c->ws().send_binary("\x01\x02"));
  EXPECT_EQ(c->ws().read(), std::nullopt);
  EXPECT_TRUE(c->ws().closed());
  // 1003 is the RFC 6455 close code for data of a type the endpoint does not accept.
  EXPECT_EQ(c->ws().close_code(), 1003);
}

class SlowClientTest : public ChannelTest {
 protected:
  void SetUp() override {
    http::ServerOptions options;
    // With a 4096-byte client buffer and a 256 KiB server queue, output backs up quickly. A client
    // that stops reading for longer than 500 ms counts as stalled.
    options.ws_queue_bytes = 256 * 1024;  // small, so pacing starts early
    options.ws_stall_limit = 500ms;
    start_server(options);
  }
};

TEST_F(SlowClientTest, AClientThatStopsReadingIsDroppedAndTheSessionGoesOn) {
  auto client_ptr = slow_client();
  ASSERT_TRUE(client_ptr->ws().connected());
  TerminalChannelClient& slow = *client_ptr;
  std::string id = slow.create();
  ASSERT_FALSE(id.empty());
  // yes writes its argument endlessly, so output keeps coming until it is interrupted.
  ASSERT_TRUE(slow.send({{"session_id", id}, {"type", "input"}, {"data", "yes flooding-output\r"}}));

  // The client reads nothing for longer than the stall limit, so the server gives up on it: what the
  // client then reads is finite and ends with the connection closed.
  std::this_thread::sleep_for(3s);
  std::size_t messages = 0;
  while (slow.ws().read(30s)) ++messages;
  EXPECT_TRUE(slow.ws().closed());
  EXPECT_FALSE(slow.ws().timed_out());

  auto session = ptys.get_session(id);
  ASSERT_NE(session, nullptr);
  // Dropping the stalled client leaves the session running, and yes is still writing into it.
  EXPECT_TRUE(session->active());
  auto reader = client();
  ASSERT_TRUE(reader->send({{"session_id", id}, {"type", "attach"}}));
  std::string replayed;
  reader->until("attached", &replayed);
  EXPECT_NE(replayed.find("flooding-output"), std::string::npos);
  // yes has written far more output by now, yet the replay stays within 3 × 65536 = 196,608 bytes.
  EXPECT_LE(replayed.size(), 2 * 65536u + 65536u);
  // Ctrl-C (0x03) makes the terminal interrupt yes, so the echo after it can run and be seen.
  ASSERT_TRUE(reader->send({{"session_id", id}, {"type", "input"}, {"data", "\x03"}}));
  ASSERT_TRUE(reader->send({{"session_id", id}, {"type", "input"}, {"data", "echo calm-again\r"}}));
  EXPECT_TRUE(reader->output_contains("calm-again"));
}

// Output faster than the client reads is slowed down, not dropped: every byte arrives, in order.
TEST_F(SlowClientTest, AClientThatReadsSlowlyGetsEveryByte) {
  auto client_ptr = slow_client();
  ASSERT_TRUE(client_ptr->ws().connected());
  TerminalChannelClient& slow = *client_ptr;
  std::string id = slow.create();
  ASSERT_FALSE(id.empty());
  // 3,000,000 zero bytes are 40,000 lines of 100 'A's in base64.
  ASSERT_TRUE(slow.send({{"session_id", id}, {"type", "input"},
                         {"data", "head -c 3000000 /dev/zero | base64 -w 100; echo __E\"\"ND__\r"}}));
  std::string output;
  int messages = 0;
  // Only the last 4096 bytes and whatever was appended since are searched again, so the check does
  // not rescan the whole growing text. The 4096-byte overlap still catches a marker split across
  // two messages.
  while (output.find("__END__", output.size() > 4096 ? output.size() - 4096 : 0) == std::string::npos) {
    json message = slow.next();
    ASSERT_FALSE(message.is_null()) << "the stream ended after " << output.size() << " bytes";
    if (message["type"] == "output") output += message["data"].get<std::string>();
    // A 5 ms pause every ten messages keeps this reader slower than the producer, so the server
    // has to pace the output.
    if (++messages % 10 == 0) std::this_thread::sleep_for(5ms);
  }
  const std::string line(100, 'A');
  std::size_t lines = 0;
  // Finds each 100-'A' run that is followed by CRLF. A match counts only when it starts a line, so
  // a match inside a longer run is not counted. 40,000 lines means no output was lost or
  // duplicated.
  for (std::size_t at = 0; (at = output.find(line + "\r\n", at)) != std::string::npos; at += line.size() + 2)
    lines += at == 0 || output[at - 1] == '\n' || output[at - 1] == '\r';  // the first follows "\r"
  // On failure this prints the output up to 300 bytes past the first line, enough to show where
  // the stream went wrong.
  EXPECT_EQ(lines, 40000u) << output.substr(0, output.find(line) + 300);
  EXPECT_TRUE(ptys.get_session(id)->active());
}

// A queue large enough to hold a long burst for a client that is not reading, so output frames wait
// for the writer and are joined.
class BusyWriterTest : public ChannelTest {
 protected:
  void SetUp() override {
    http::ServerOptions options;
    // A 64 MiB queue holds the whole burst, so the server never has to give up on the client.
    options.ws_queue_bytes = 64 << 20;
    start_server(options);
  }
};

TEST_F(BusyWriterTest, TheEndOfASessionIsAnOutputMessageOfItsOwnBehindJoinedOutput) {
  auto c = slow_client();
  std::string id = c->create();
  ASSERT_FALSE(id.empty());
  // 12 MB, far more than the sockets take: most of it waits in the queue until the client reads.
  ASSERT_TRUE(c->send({{"session_id", id}, {"type", "input"}, {"data", "head -c 9000000 /dev/zero | base64 -w 100; exit\r"}}));
  // The session ends before anything is read, so all the output and the end banner sit in the
  // queue together. The wait allows 60 seconds.
  ASSERT_TRUE(eventually([&] { return !ptys.get_session(id)->active(); }, 60s));

  std::vector<std::string> outputs;
  // Collects output messages until one contains " ended]". next() returns null once the stream is
  // closed.
  while (outputs.empty() || outputs.back().find(" ended]") == std::string::npos) {
    json message = c->next();
    ASSERT_FALSE(message.is_null()) << "the stream ended after " << outputs.size() << " output messages";
    if (message["type"] == "output") outputs.push_back(message["data"]);
  }
  // The banner arrives as a message of its own: it is never merged into the output queued before
  // it.
  EXPECT_EQ(outputs.back(), "\r\n[Session " + id + " ended]\r\n");
  std::size_t largest = 0;
  for (const auto& output : outputs) largest = std::max(largest, output.size());
  EXPECT_GT(largest, 4u * 65536u);  // ordinary output is still joined (reads are up to 64 KiB)
}

}  // namespace
}  // namespace corvantis::terminal
