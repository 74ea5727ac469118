// /ws/terminal through the real binary with a real WebSocket client: create, keystrokes, take-over
// between connections, replay after reconnecting, the end of a session, and errors.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/backend_process.h"
#include "fakes/terminal_channel_client.h"

namespace corvantis::testing {
namespace {

using nlohmann::json;

// One backend serves the whole suite; each test opens its own WebSocket connections through
// client().
class TerminalWsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new BackendProcess(EnvMap{{"GITHUB_TOKEN", ""}});
    ASSERT_TRUE(backend_->start()) << backend_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // Connects to the shared backend's port and records a failure, with the client's error, if the
  // socket did not connect.
  static std::unique_ptr<TerminalChannelClient> client() {
    auto c = std::make_unique<TerminalChannelClient>(backend_->port());
    EXPECT_TRUE(c->ws().connected()) << c->ws().error();
    return c;
  }
  static BackendProcess* backend_;
};
BackendProcess* TerminalWsTest::backend_ = nullptr;

TEST_F(TerminalWsTest, TerminalRoundTripAcrossConnections) {
  auto first = client();
  ASSERT_TRUE(first->send({{"session_id", ""}, {"type", "create"}}));
  json created = first->next();
  ASSERT_EQ(created["type"], "created") << created;
  std::string id = created["session_id"];
  // "\r" acts as Enter. The arithmetic makes only the command's output contain "round-5-trip",
  // while the echoed keystrokes read "$((2+3))".
  ASSERT_TRUE(first->send({{"session_id", id}, {"type", "input"}, {"data", "echo round-$((2+3))-trip\r"}}));
  EXPECT_TRUE(first->output_contains("round-5-trip"));

  // The first connection goes away; the session keeps running and a new connection gets the replay.
  ASSERT_TRUE(first->send({{"session_id", id}, {"type", "input"}, {"data", "sleep 0.2; echo printed-meanwhile\r"}}));
  first->ws().close();
  // The 600 ms wait outlasts the 0.2 s sleep, so the second echo is printed while no connection is
  // attached.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto second = client();
  ASSERT_TRUE(second->send({{"session_id", id}, {"type", "attach"}}));
  std::string replayed;
  json attached = second->until("attached", &replayed);
  EXPECT_EQ(attached["data"], "Attached to session " + id);
  EXPECT_NE(replayed.find("round-5-trip"), std::string::npos);

  // A third connection takes the session over; the second no longer receives it.
  auto third = client();
  ASSERT_TRUE(third->send({{"session_id", id}, {"type", "attach"}}));
  third->until("attached");
  ASSERT_TRUE(third->send({{"session_id", id}, {"type", "input"}, {"data", "echo to-third\r"}}));
  EXPECT_TRUE(third->output_contains("to-third"));
  // The second connection still gets "detached" although the session id it sends is "x".
  ASSERT_TRUE(second->send({{"session_id", "x"}, {"type", "detach"}}));
  std::string second_output;
  // Collects everything the second connection received before "detached"; none of it may be the
  // third's output.
  second->until("detached", &second_output);
  EXPECT_EQ(second_output.find("to-third"), std::string::npos);

  ASSERT_TRUE(third->send({{"session_id", id}, {"type", "input"}, {"data", "exit\r"}}));
  EXPECT_TRUE(third->output_contains("[Session " + id + " ended]"));
  // After the shell exits, input is refused with an error, yet destroy still succeeds on the ended
  // session.
  ASSERT_TRUE(third->send({{"session_id", id}, {"type", "input"}, {"data", "x"}}));
  EXPECT_EQ(third->until("error")["data"], "Session " + id + " not found or inactive");
  ASSERT_TRUE(third->send({{"session_id", id}, {"type", "destroy"}}));
  EXPECT_EQ(third->until("destroyed")["data"], "Session " + id + " terminated");
}

TEST_F(TerminalWsTest, BadFramesAreAnsweredAndTheConnectionGoesOn) {
  auto c = client();
  ASSERT_TRUE(c->ws().send_text("hello"));
  // Each bad frame gets an error reply on the same connection, and the next send still works.
  // Non-JSON text gets a fixed message with an empty session_id.
  EXPECT_EQ(c->next(), (json{{"session_id", ""}, {"type", "error"}, {"data", "Invalid JSON format"}}));
  ASSERT_TRUE(c->ws().send_text("[]"));
  json reply = c->next();
  // rfind(prefix, 0) == 0 checks that the data starts with the prefix. Both a JSON array and an
  // object without session_id get this kind of reply.
  EXPECT_EQ(reply["data"].get<std::string>().rfind("Invalid message format: ", 0), 0u) << reply;
  ASSERT_TRUE(c->send({{"type", "create"}}));
  EXPECT_EQ(c->next()["data"].get<std::string>().rfind("Invalid message format: ", 0), 0u);
  // Attaching to an unknown id answers an error that repeats that id.
  ASSERT_TRUE(c->send({{"session_id", "ghost"}, {"type", "attach"}}));
  EXPECT_EQ(c->next(), (json{{"session_id", "ghost"}, {"type", "error"}, {"data", "Session ghost not found"}}));
}

}  // namespace
}  // namespace corvantis::testing
