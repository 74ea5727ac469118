// Server-Sent Events through a real server: flushing, disconnect detection, errors before the first
// record, back-pressure, keep-alive after a stream and stop().
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "corvantis/core/json.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/server.h"
#include "fakes/test_support.h"
#include "fakes/server_harness.h"

namespace corvantis::http {
namespace {

using core::Json;
using testing::dechunk;
using testing::send_request;
using testing::RawClient;
using testing::RunningServer;
using namespace std::chrono_literals;

// Carries an Origin header so tests can check that the stream's response echoes it in
// Access-Control-Allow-Origin.
constexpr const char* kStreamRequest = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:1420\r\n\r\n";

TEST(FormatSseRecordTest, WritesEventAndCompactJson) {
  // The JSON is compact and its newline stays escaped inside the string, so data: is one line. An
  // empty event name leaves out the event: line.
  EXPECT_EQ(format_sse_record("token", Json{{"text", "a\nb"}, {"n", 1}}), "event: token\ndata: {\"text\":\"a\\nb\",\"n\":1}\n\n");
  EXPECT_EQ(format_sse_record("", Json::array({1, 2})), "data: [1,2]\n\n");
  // A line break in the event name cannot start a record of its own.
  EXPECT_EQ(format_sse_record("a\nevent: b", Json(nullptr)), "event: a event: b\ndata: null\n\n");
}

TEST(ServerSseTest, RecordsArriveOneByOneWhileTheHandlerRuns) {
  // The test counts this down only after reading the first record, which proves that record was
  // flushed while the handler was still running.
  std::latch first_seen(1);
  auto router = std::make_shared<Router>();
  router->sse("GET", "/stream", [&](const Request&, SseStream& stream) {
    stream.set_header("X-Stream", "yes");
    EXPECT_TRUE(stream.send("token", Json{{"n", 1}}));
    first_seen.wait();  // the client must have the first record before the second is even written
    EXPECT_TRUE(stream.send_raw(": ping\n\n"));
    EXPECT_TRUE(stream.send("done", Json{{"n", 2}}));
  });
  RunningServer server(router);
  RawClient client(server.port());
  client.send(kStreamRequest);
  ASSERT_TRUE(client.read_until("data: {\"n\":1}\n\n"));
  first_seen.count_down();
  // The zero-size chunk ends the chunked body, marking that the handler returned and the stream
  // closed.
  ASSERT_TRUE(client.read_until("\r\n0\r\n\r\n"));

  const std::string& raw = client.received();
  // Keeps the head up to the last header's CRLF, so each line check below matches a whole line.
  std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  for (const char* line : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n", "X-Accel-Buffering: no\r\n",
                           "Transfer-Encoding: chunked\r\n", "X-Stream: yes\r\n",
                           "Access-Control-Allow-Origin: http://localhost:1420\r\n"})
    EXPECT_NE(head.find(line), std::string::npos) << line << " missing from " << head;
  // dechunk joins the chunk payloads, and the comment line from send_raw sits unchanged between
  // the two records.
  EXPECT_EQ(dechunk(raw), "event: token\ndata: {\"n\":1}\n\n: ping\n\nevent: done\ndata: {\"n\":2}\n\n");
}

TEST(ServerSseTest, ConnectionIsReusedAfterTheStreamEnds) {
  auto router = std::make_shared<Router>();
  router->sse("GET", "/stream", [](const Request&, SseStream& stream) { stream.send("only", Json(1)); });
  router->get("/after", [](const Request&) { return Response::text("after"); });
  RunningServer server(router);
  RawClient client(server.port());
  client.send(kStreamRequest);
  // After the terminating chunk, the same socket must still take an ordinary request.
  ASSERT_TRUE(client.read_until("\r\n0\r\n\r\n"));
  client.send("GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(client.read_until("\r\n\r\nafter"));
}

TEST(ServerSseTest, ClientDisconnectIsNoticedWhileTheProducerIsIdle) {
  // Passes two results from the handler thread to the test: whether wait_closed saw the close, and
  // whether a send after it succeeded.
  std::promise<std::pair<bool, bool>> outcome;  // wait_closed() result, then send() after it
  auto router = std::make_shared<Router>();
  router->sse("GET", "/stream", [&](const Request&, SseStream& stream) {
    stream.send("start", Json(nullptr));
    bool closed = stream.wait_closed(60s);
    // closed() must agree with wait_closed, and a send after the close must report failure.
    outcome.set_value({closed && stream.closed(), stream.send("late", Json(nullptr))});
  });
  RunningServer server(router);
  RawClient client(server.port());
  client.send(kStreamRequest);
  ASSERT_TRUE(client.read_until("event: start"));
  client.close();

  auto result = outcome.get_future();
  // 20 s is well under the handler's 60 s wait, so a ready result proves the disconnect woke it
  // early.
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);  // long before the handler's own 60 s
  auto [closed, late_send] = result.get();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(late_send);
}

TEST(ServerSseTest, ErrorBeforeTheFirstRecordIsAnOrdinaryJsonAnswer) {
  auto router = std::make_shared<Router>();
  // Thrown before any record is sent, so a normal JSON error is expected: the HttpError status and
  // detail, with the Origin echoed back.
  router->sse("POST", "/missing", [](const Request&, SseStream&) { throw HttpError(404, "Project not found"); });
  // A plain exception is expected to become a 500 with its message as the detail.
  router->sse("POST", "/broken", [](const Request&, SseStream&) { throw std::runtime_error("no model"); });
  RunningServer server(router);
  auto missing = send_request("POST", server.url("/missing"), {{"Origin", "tauri://localhost"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Project not found"})");
  EXPECT_EQ(missing.header("content-type"), "application/json");
  EXPECT_EQ(missing.header("access-control-allow-origin"), "tauri://localhost");
  auto broken = send_request("POST", server.url("/broken"));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, R"({"detail":"no model"})");
}

TEST(ServerSseTest, FailureAfterTheFirstRecordCutsTheStreamShort) {
  auto router = std::make_shared<Router>();
  router->sse("GET", "/stream", [](const Request&, SseStream& stream) {
    stream.send("token", Json(1));
    throw std::runtime_error("model went away");
  });
  RunningServer server(router);
  RawClient client(server.port());
  client.send(kStreamRequest);
  EXPECT_TRUE(client.read_to_close());
  EXPECT_NE(client.received().find("event: token"), std::string::npos);
  // dechunk gives nullopt without a terminating chunk, so the client can tell the stream broke
  // off.
  EXPECT_EQ(dechunk(client.received()), std::nullopt);  // no terminating chunk: visibly incomplete
}

// A client that stops reading makes send() block once the backlog is full, instead of the server
// buffering without bound; when the client reads again, every record arrives in order.
TEST(ServerSseTest, SendBlocksWhileTheClientDoesNotRead) {
  // 400 records of about 64 KiB each, roughly 25 MiB in all. That is far more than the 256 KiB
  // sse_buffer_bytes and the socket buffers can hold.
  constexpr int kRecords = 400;
  const std::string pad(64 * 1024, 'p');
  std::atomic<int> sent{0};
  std::atomic<bool> in_send{false};
  auto router = std::make_shared<Router>();
  router->sse("GET", "/stream", [&](const Request&, SseStream& stream) {
    for (int i = 0; i < kRecords; ++i) {
      // in_send and sent let the test thread tell whether the producer is stuck inside send or
      // still making progress.
      in_send = true;
      bool ok = stream.send("", Json{{"i", i}, {"pad", pad}});
      in_send = false;
      // A failed send means the connection is gone, so the producer stops.
      if (!ok) return;
      ++sent;
    }
  });
  ServerOptions options = testing::test_options();
  options.sse_buffer_bytes = 256 * 1024;
  RunningServer server(router, options);
  RawClient client(server.port(), 64 * 1024);
  client.send(kStreamRequest);

  // Wait until the producer sits inside send() without progress.
  bool blocked = false;
  int last = -1;
  auto steady_since = std::chrono::steady_clock::now();
  // Polls every 25 ms for at most 400 rounds (10 s). blocked turns true once the producer has
  // stayed inside send for over 500 ms with no new record.
  for (int poll = 0; poll < 400 && !blocked && sent < kRecords; ++poll) {
    std::this_thread::sleep_for(25ms);
    int now = sent;
    // Any progress, or any moment spent outside send, restarts the steady period.
    if (now != last || !in_send) {
      last = now;
      steady_since = std::chrono::steady_clock::now();
    }
    blocked = in_send && std::chrono::steady_clock::now() - steady_since > 500ms;
  }
  EXPECT_TRUE(blocked);
  // The producer has not finished, so it was held back rather than buffering everything.
  EXPECT_LT(sent.load(), kRecords);

  // Reading drains the backlog, so the producer resumes and the stream ends after all 400 records.
  ASSERT_TRUE(client.read_until("\r\n0\r\n\r\n", 60s));
  EXPECT_EQ(sent.load(), kRecords);
  auto body = dechunk(client.received());
  ASSERT_TRUE(body.has_value());
  std::size_t position = 0;
  for (int i = 0; i < kRecords; ++i) {
    // Each search starts at the previous match, so a record out of order would not be found.
    std::size_t found = body->find("data: {\"i\":" + std::to_string(i) + ",", position);
    ASSERT_NE(found, std::string::npos) << "record " << i;
    position = found;
  }
}

TEST(ServerSseTest, StopClosesOpenStreams) {
  std::promise<bool> closed;
  auto router = std::make_shared<Router>();
  router->sse("GET", "/stream", [&](const Request&, SseStream& stream) {
    stream.send("start", Json(nullptr));
    closed.set_value(stream.wait_closed(60s));
  });
  RunningServer server(router);
  RawClient client(server.port());
  client.send(kStreamRequest);
  ASSERT_TRUE(client.read_until("event: start"));
  // stop is expected to wake the handler's wait_closed with true and to close the client's socket.
  server.stop();  // returns once run() has returned
  auto result = closed.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(client.read_to_close());
}

TEST(ServerSseTest, HeadAnswersWithoutRunningTheHandler) {
  std::atomic<bool> ran{false};
  auto router = std::make_shared<Router>();
  // HEAD gets status 200 and the stream's content type, but the handler never runs.
  router->sse("GET", "/stream", [&](const Request&, SseStream&) { ran = true; });
  RunningServer server(router);
  auto head = send_request("HEAD", server.url("/stream"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvantis::http
