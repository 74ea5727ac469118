// Limits that keep a slow or hostile client from exhausting the server, and handler isolation.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "corvantis/core/json.h"
#include "corvantis/http/server.h"
#include "fakes/test_support.h"
#include "fakes/server_harness.h"

namespace corvantis::http {
namespace {

using core::Json;
using testing::send_request;
using testing::RawClient;
using testing::RunningServer;
using namespace std::chrono_literals;

// Shrinks every limit so tests can cross it with small payloads: an 8000-byte header exceeds 4096,
// and 300 ms timeouts let the slow-client tests finish quickly.
ServerOptions small_limits() {
  ServerOptions options = testing::test_options();
  options.max_header_bytes = 4096;
  options.max_body_bytes = 1024;
  options.header_timeout = 300ms;
  options.idle_timeout = 300ms;
  options.body_timeout = 300ms;
  return options;
}

// Three routes. / answers a fixed JSON object. /echo returns the body so a test can check its
// length. /upload raises the body limit to 4096 for that route alone and answers with the byte
// count it received.
std::shared_ptr<const Router> limits_routes() {
  auto router = std::make_shared<Router>();
  router->get("/", [](const Request&) { return Response::json(Json{{"ok", true}}); });
  router->post("/echo", [](const Request& request) { return Response::text(request.body); });
  RouteOptions larger;
  larger.max_body_bytes = 4096;
  router->post("/upload", [](const Request& request) { return Response::text(std::to_string(request.body.size())); }, larger);
  return router;
}

// Builds the request line and headers, ending in the blank line. Each header in `extra` must carry
// its own trailing CRLF, and no body is appended.
std::string request_head(std::string_view method, std::string_view path, std::string_view extra = "") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh server, so open connections and timers from one test cannot affect
  // another.
  RunningServer server_{limits_routes(), small_limits()};
};

TEST_F(ServerLimitsTest, OversizedHeaderIsRefused) {
  RawClient client(server_.port());
  // The header is about 8 KB, twice the 4096-byte limit. The test expects a 431 answer, then the
  // server closing the socket.
  client.send(request_head("GET", "/", "X-Big: " + std::string(8000, 'a') + "\r\n"));
  EXPECT_TRUE(client.read_to_close());
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 431 ")) << client.received();
}

TEST_F(ServerLimitsTest, OversizedBodiesAreRefusedWith413) {
  auto post = [&](const std::string& path, std::size_t bytes) {
    return send_request("POST", server_.url(path), {}, std::string(bytes, 'x'));
  };
  // 1024 bytes is exactly the limit and must pass, while 1025 is one over, so the limit is
  // inclusive.
  EXPECT_EQ(post("/echo", 1024).body.size(), 1024u);
  auto refused = post("/echo", 1025);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"detail":"Request body too large"})");
  // A route may raise its own limit.
  EXPECT_EQ(post("/upload", 4096).body, "4096");
  EXPECT_EQ(post("/upload", 4097).status, 413);

  // Without a declared length the limit applies while the body arrives.
  RawClient client(server_.port());
  // Chunked encoding declares no Content-Length, so the size cannot be refused before the body
  // arrives.
  client.send(request_head("POST", "/echo", "Transfer-Encoding: chunked\r\n"));
  // Two chunks are sent. The first, 0x400 = 1024 bytes, reaches the limit exactly; the second,
  // 0x10 = 16 bytes, brings the total to 1040. The refusal can only come from counting bytes as
  // they arrive.
  client.send("400\r\n" + std::string(1024, 'y') + "\r\n10\r\n" + std::string(16, 'z') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(client.read_to_close());
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 413 ")) << client.received();
}

TEST_F(ServerLimitsTest, MalformedRequestsGet400AndTheConnectionCloses) {
  // Three malformed requests: a request line that is not HTTP, a Content-Length that is not a
  // number, and a header line without a colon. Each uses its own connection, because the server is
  // expected to close after a 400.
  for (const std::string& bad : {std::string("NOT HTTP AT ALL\r\n\r\n"),
                                request_head("POST", "/echo", "Content-Length: ten\r\n"),
                                std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Header\r\n\r\n")}) {
    RawClient client(server_.port());
    client.send(bad);
    EXPECT_TRUE(client.read_to_close()) << bad;
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 400 ")) << bad << " -> " << client.received();
  }
}

TEST_F(ServerLimitsTest, SlowlorisIsCutOffAfterTheHeaderTimeout) {
  RawClient client(server_.port());
  client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Keep trickling header lines for far longer than the header timeout.
  bool cut_off = false;
  // Each round sends one line, then waits up to 50 ms for the close. 200 rounds allow about 10 s,
  // far beyond the 300 ms header timeout, so the loop ends early only if the server cuts the
  // client off or a send fails.
  for (int i = 0; i < 200 && !cut_off; ++i) {
    cut_off = !client.send("X-Trickle: " + std::to_string(i) + "\r\n") || client.read_to_close(50ms);
  }
  EXPECT_TRUE(cut_off);
  // A header timeout is expected to close the socket without writing any response.
  EXPECT_EQ(client.received(), "");  // no answer, just closed
}

TEST_F(ServerLimitsTest, IdleKeepAliveAndStalledBodiesAreClosed) {
  RawClient idle(server_.port());
  idle.send(request_head("GET", "/"));
  ASSERT_TRUE(idle.read_until("{\"ok\":true}"));
  // After the answer the kept-alive connection sits idle, so the 300 ms idle timeout must close
  // it.
  EXPECT_TRUE(idle.read_to_close());

  RawClient stalled(server_.port());
  // Declares 100 bytes but sends only 10, then stalls. The body timeout is expected to close the
  // connection with nothing written.
  stalled.send(request_head("POST", "/echo", "Content-Length: 100\r\n") + "only ten b");
  EXPECT_TRUE(stalled.read_to_close());
  EXPECT_EQ(stalled.received(), "");
}

// Default options except max_connections = 2, so a third simultaneous connection is the first
// excess one.
TEST(ServerConnectionLimitTest, ExcessConnectionsAreClosedAtAccept) {
  ServerOptions options = testing::test_options();
  options.max_connections = 2;
  RunningServer server(limits_routes(), options);
  auto open_and_use = [&] {
    auto client = std::make_unique<RawClient>(server.port());
    client->send(request_head("GET", "/"));
    return client;
  };
  auto first = open_and_use();
  auto second = open_and_use();
  // Both answers must arrive before the third connection opens, so both earlier connections are
  // known to be active.
  ASSERT_TRUE(first->read_until("{\"ok\":true}"));
  ASSERT_TRUE(second->read_until("{\"ok\":true}"));

  auto third = open_and_use();
  EXPECT_TRUE(third->read_to_close());
  EXPECT_EQ(third->received(), "");

  // Once a connection ends there is room again (the server notices the close asynchronously).
  first.reset();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    auto next = open_and_use();
    served = next->read_until("{\"ok\":true}", 2s);
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// A handler that blocks must not hold up other requests, even with a single I/O thread.
TEST(ServerConcurrencyTest, BlockingHandlerDoesNotDelayOtherRequests) {
  ServerOptions options = testing::test_options();
  // With one I/O thread, a handler blocking that thread would also stall /fast. The test shows
  // handlers do not hold the I/O thread.
  options.io_threads = 1;
  std::latch release(1);
  std::atomic<bool> slow_done{false};
  auto router = std::make_shared<Router>();
  router->get("/slow", [&](const Request&) {
    // Holds the handler until the test counts the latch down after the fast requests are done.
    release.wait();
    slow_done = true;
    return Response::text("slow");
  });
  router->get("/fast", [](const Request&) { return Response::text("fast"); });
  RunningServer server(router, options);

  // Runs the slow request on its own thread with a 30 s client limit, because send_request waits
  // for the answer.
  auto slow = std::async(std::launch::async, [&] { return send_request("GET", server.url("/slow"), {}, {}, 30s); });
  for (int i = 0; i < 5; ++i) {
    auto fast = send_request("GET", server.url("/fast"));
    EXPECT_EQ(fast.body, "fast");
  }
  // All five fast requests finished while the slow handler was still waiting.
  EXPECT_FALSE(slow_done);
  release.count_down();
  EXPECT_EQ(slow.get().body, "slow");
}

}  // namespace
}  // namespace corvantis::http
