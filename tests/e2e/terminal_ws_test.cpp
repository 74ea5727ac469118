// /ws/terminal through the real binary with a real WebSocket client: create, keystrokes, take-over
// between connections, replay after reconnecting, the end of a session, and errors.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/backend_process.h"
#include "fakes/ws_client.h"

namespace corvantis::testing {
namespace {

using nlohmann::json;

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
  static std::unique_ptr<WsClient> client() {
    auto c = std::make_unique<WsClient>(backend_->port(), "/ws/terminal");
    EXPECT_TRUE(c->connected()) << c->error();
    return c;
  }
  static void send(WsClient& c, const json& m) { ASSERT_TRUE(c.send_text(m.dump())); }
  static json next(WsClient& c) {
    auto text = c.read();
    return text ? json::parse(*text) : json();
  }
  // Messages up to the first of `type`, output collected on the way.
  static json until(WsClient& c, const std::string& type, std::string* output = nullptr) {
    for (;;) {
      json m = next(c);
      if (m.is_null() || m["type"] == type) return m;
      if (output && m["type"] == "output") *output += m["data"].get<std::string>();
    }
  }
  static bool output_contains(WsClient& c, const std::string& needle) {
    std::string all;
    while (all.find(needle) == std::string::npos) {
      json m = next(c);
      if (m.is_null()) return false;
      if (m["type"] == "output") all += m["data"].get<std::string>();
    }
    return true;
  }
  static BackendProcess* backend_;
};
BackendProcess* TerminalWsTest::backend_ = nullptr;

TEST_F(TerminalWsTest, TerminalRoundTripAcrossConnections) {
  auto first = client();
  send(*first, {{"session_id", ""}, {"type", "create"}});
  json created = next(*first);
  ASSERT_EQ(created["type"], "created") << created;
  std::string id = created["session_id"];
  send(*first, {{"session_id", id}, {"type", "input"}, {"data", "echo round-$((2+3))-trip\r"}});
  EXPECT_TRUE(output_contains(*first, "round-5-trip"));

  // The first connection goes away; the session keeps running and a new connection gets the replay.
  send(*first, {{"session_id", id}, {"type", "input"}, {"data", "sleep 0.2; echo printed-meanwhile\r"}});
  first->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto second = client();
  send(*second, {{"session_id", id}, {"type", "attach"}});
  std::string replayed;
  json attached = until(*second, "attached", &replayed);
  EXPECT_EQ(attached["data"], "Attached to session " + id);
  EXPECT_NE(replayed.find("round-5-trip"), std::string::npos);

  // A third connection takes the session over; the second no longer receives it.
  auto third = client();
  send(*third, {{"session_id", id}, {"type", "attach"}});
  until(*third, "attached");
  send(*third, {{"session_id", id}, {"type", "input"}, {"data", "echo to-third\r"}});
  EXPECT_TRUE(output_contains(*third, "to-third"));
  send(*second, {{"session_id", "x"}, {"type", "detach"}});
  std::string second_output;
  until(*second, "detached", &second_output);
  EXPECT_EQ(second_output.find("to-third"), std::string::npos);

  send(*third, {{"session_id", id}, {"type", "input"}, {"data", "exit\r"}});
  EXPECT_TRUE(output_contains(*third, "[Session " + id + " ended]"));
  send(*third, {{"session_id", id}, {"type", "input"}, {"data", "x"}});
  EXPECT_EQ(until(*third, "error")["data"], "Session " + id + " not found or inactive");
  send(*third, {{"session_id", id}, {"type", "destroy"}});
  EXPECT_EQ(until(*third, "destroyed")["data"], "Session " + id + " terminated");
}

TEST_F(TerminalWsTest, BadFramesAreAnsweredAndTheConnectionGoesOn) {
  auto c = client();
  ASSERT_TRUE(c->send_text("hello"));
  EXPECT_EQ(next(*c), (json{{"session_id", ""}, {"type", "error"}, {"data", "Invalid JSON format"}}));
  ASSERT_TRUE(c->send_text("[]"));
  json reply = next(*c);
  EXPECT_EQ(reply["data"].get<std::string>().rfind("Invalid message format: ", 0), 0u) << reply;
  send(*c, {{"type", "create"}});
  EXPECT_EQ(next(*c)["data"].get<std::string>().rfind("Invalid message format: ", 0), 0u);
  send(*c, {{"session_id", "ghost"}, {"type", "attach"}});
  EXPECT_EQ(next(*c), (json{{"session_id", "ghost"}, {"type", "error"}, {"data", "Session ghost not found"}}));
}

}  // namespace
}  // namespace corvantis::testing
