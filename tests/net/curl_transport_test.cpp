/*
 * Tests CurlTransport against `NetFakeServer`, an in-process HTTP server that runs a handler
 * lambda for each request and records what it received. Each test builds a server, sends through
 * `send` or `stream`, then checks both the returned response and `server.requests()`. Together the
 * tests cover methods and bodies, headers, status handling, gzip, connection reuse, concurrent
 * use, the streaming callbacks and how each kind of failure maps to a `TransportError::Kind`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "corvantis/core/text.h"
#include "corvantis/net/http_client.h"
#include "fakes/net_fake_server.h"
#include "fakes/test_support.h"

namespace corvantis::net {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::NetFakeConnection;
using testing::NetFakeRequest;
using testing::NetFakeServer;
using testing::NetSignal;

// Long enough never to fire on a loaded machine; tests that need a limit to fire set a small one.
constexpr auto kGenerous = 20000ms;

// Defaults to GET with the generous timeout, so only tests that change the limit can time out.
HttpRequest request_to(const std::string& url, std::string method = "GET") {
  HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  request.timeout = kGenerous;
  return request;
}

// Returns the kind of the `TransportError` the exchange throws. If nothing is thrown, it records a
// test failure and returns Other, so even a test that expects Other still fails. Exceptions of any
// other type propagate.
TransportError::Kind failure_kind(const std::function<void()>& exchange) {
  try {
    exchange();
  } catch (const TransportError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no TransportError";
  return TransportError::Kind::Other;
}

TEST(CurlTransportTest, JsonRoundTripWithHeaders) {
  NetFakeServer server([](const NetFakeRequest& request, NetFakeConnection& c) {
    Json in = Json::parse(request.body);
    c.respond(201, {{"Content-Type", "application/json"}, {"X-Request-Id", "r-1"}},
              Json{{"echo", in["text"]}, {"auth", request.header("authorization")}}.dump());
  });
  CurlTransport transport;
  HttpRequest request = request_to(server.url("/v1/items?x=1"), "POST");
  // The body check below expects the non-ASCII bytes to reach the server unescaped, exactly as
  // given.
  request.json({{"text", "h\xC3\xA9llo"}, {"n", 1}}).header("Authorization", "Bearer k");
  HttpResponse response = transport.send(request);

  EXPECT_EQ(response.status, 201);
  // Header lookup ignores case, and a missing header gives an empty string rather than an error.
  EXPECT_EQ(response.header("X-REQUEST-ID"), "r-1");
  EXPECT_EQ(response.header("absent"), "");
  // Response header names are stored lowercased.
  for (const auto& [name, value] : response.headers) EXPECT_EQ(name, core::to_lower(name));
  EXPECT_EQ(response.json(), Json({{"echo", "h\xC3\xA9llo"}, {"auth", "Bearer k"}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const NetFakeRequest& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/items?x=1");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.body, R"({"text":"héllo","n":1})");
  EXPECT_EQ(seen.header("expect"), "");  // no 100-continue round trip
}

struct MethodCase {
  const char* method;
  std::string body;
  std::string content_length;  // as the server sees it; "" for none
};

class CurlMethodTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(CurlMethodTest, SendsTheMethodAndBodyAsGiven) {
  const MethodCase& c = GetParam();
  NetFakeServer server([](const NetFakeRequest& r, NetFakeConnection& conn) {
    // A HEAD answer carries no body, so the handler sends none and the expected body is empty too.
    conn.respond(200, {}, r.method == "HEAD" ? "" : r.method);
  });
  CurlTransport transport;
  HttpRequest request = request_to(server.url("/m"), c.method);
  request.body = c.body;
  HttpResponse response = transport.send(request);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const NetFakeRequest& seen = requests[0];
  EXPECT_EQ(seen.method, c.method);
  EXPECT_EQ(seen.body, c.body);
  EXPECT_EQ(seen.header("content-length"), c.content_length);
  EXPECT_EQ(seen.header("content-type"), "");  // libcurl's form type is not invented for raw bodies
  EXPECT_EQ(response.body, std::string(c.method) == "HEAD" ? "" : c.method);
}

// Bodyless GET, HEAD and DELETE send no Content-Length. POST and PUT send "0" even when empty, and
// a DELETE with a body sends its length, for example "{}" gives "2".
INSTANTIATE_TEST_SUITE_P(Methods, CurlMethodTest,
                         ::testing::Values(MethodCase{"GET", "", ""}, MethodCase{"HEAD", "", ""},
                                           MethodCase{"DELETE", "", ""}, MethodCase{"DELETE", "{}", "2"},
                                           MethodCase{"POST", "", "0"}, MethodCase{"POST", "raw", "3"},
                                           MethodCase{"PUT", "", "0"}, MethodCase{"PATCH", "p", "1"}));

// A 503 is returned as a response rather than thrown. The 302 is not followed, so the server sees
// exactly two requests and none to /elsewhere.
TEST(CurlTransportTest, ErrorStatusesAreAnswersAndRedirectsAreNotFollowed) {
  NetFakeServer server([](const NetFakeRequest& r, NetFakeConnection& c) {
    if (r.target == "/moved") c.respond(302, {{"Location", "/elsewhere"}}, "");
    else c.respond(503, {{"Retry-After", "2"}}, R"({"error":"busy"})");
  });
  CurlTransport transport;
  HttpResponse busy = transport.send(request_to(server.url("/busy")));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("retry-after"), "2");
  EXPECT_EQ(busy.json()["error"], "busy");
  HttpResponse moved = transport.send(request_to(server.url("/moved")));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(CurlTransportTest, NonJsonBodyGivesADiscardedJsonValue) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConnection& c) { c.respond(200, {}, "<html>"); });
  CurlTransport transport;
  // A body that is not JSON gives a discarded JSON value instead of an exception.
  EXPECT_TRUE(transport.send(request_to(server.url())).json().is_discarded());
}

TEST(CurlTransportTest, GzipBodiesAreAcceptedAndDecoded) {
  // The length is passed explicitly because the bytes contain NULs, and the char-pointer
  // constructor would stop at the first one.
  static const std::string kGzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d"
      "\x51\x28\xcf\x2f\xca\x49\x01\x00\x08\x9e\x34\x35\x17\x00\x00\x00",
      43);
  NetFakeServer server([](const NetFakeRequest&, NetFakeConnection& c) {
    c.respond(200, {{"Content-Encoding", "gzip"}}, kGzip);
  });
  CurlTransport transport;
  HttpResponse response = transport.send(request_to(server.url()));
  EXPECT_EQ(response.body, "hello, compressed world");
  // The transport must advertise gzip itself and hand back the decoded body.
  EXPECT_NE(server.requests()[0].header("accept-encoding").find("gzip"), std::string::npos);
}

TEST(CurlTransportTest, EmptyHeaderValuesAreSentAndLineBreaksRefused) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConnection& c) { c.respond(204, {}, ""); });
  CurlTransport transport;
  HttpRequest request = request_to(server.url());
  // An empty header value must still be sent as a present header, and a caller's User-Agent
  // replaces the default one.
  request.header("X-Empty", "").header("User-Agent", "custom/1");
  EXPECT_EQ(transport.send(request).status, 204);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(std::any_of(requests[0].headers.begin(), requests[0].headers.end(),
                          [](const auto& h) { return h.first == "x-empty" && h.second.empty(); }));
  EXPECT_EQ(requests[0].header("user-agent"), "custom/1");

  HttpRequest injected = request_to(server.url());
  // A CR LF inside a value is refused with Other before anything is sent, which the request count
  // still being 1 confirms.
  injected.header("X-Token", "abc\r\nX-Evil: 1");
  EXPECT_EQ(failure_kind([&] { transport.send(injected); }), TransportError::Kind::Other);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CurlTransportTest, OnlyHttpAndHttpsUrlsAreFetched) {
  testing::TempDir dir;
  // The file really exists, so the failure can come only from the scheme being refused.
  testing::write_text(dir / "secret.txt", "s");
  CurlTransport transport;
  EXPECT_EQ(failure_kind([&] { transport.send(request_to("file://" + (dir / "secret.txt").string())); }),
            TransportError::Kind::Other);
}

TEST(CurlTransportTest, ReusesTheConnectionForSequentialExchanges) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConnection& c) { c.respond(200, {}, "ok"); });
  CurlTransport transport;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(transport.send(request_to(server.url())).body, "ok");
  // Three sequential sends over a single connection show that it is kept alive and reused.
  EXPECT_EQ(server.connections(), 1);
}

// Six threads send five requests each, 30 in all, on one transport. Each body echoes its target,
// so any answer delivered to the wrong caller counts as a mismatch.
TEST(CurlTransportTest, ConcurrentExchangesEachGetTheirOwnAnswer) {
  NetFakeServer server([](const NetFakeRequest& r, NetFakeConnection& c) { c.respond(200, {}, r.target); });
  CurlTransport transport;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        if (transport.send(request_to(server.url(target))).body != target) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(server.requests().size(), 30u);
}

// ---- streaming ---------------------------------------------------------------------------------

TEST(CurlTransportStreamTest, ChunksArriveWhileTheServerIsStillSending) {
  // The handler blocks until the client's chunk callback has seen the first chunk, so the test can
  // pass only if chunks are delivered as they arrive and not buffered until the end.
  NetSignal first_chunk_seen;
  std::atomic<bool> server_saw_signal{false};
  NetFakeServer server([&](const NetFakeRequest&, NetFakeConnection& c) {
    c.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    c.chunk("data: one\n\n");
    server_saw_signal = first_chunk_seen.wait_for(kGenerous);  // the client must see it before we go on
    c.chunk("data: two\n\n");
    c.end_chunked();
  });
  CurlTransport transport;
  std::vector<std::string> log;
  HttpResponse response = transport.stream(
      request_to(server.url("/stream"), "POST"),
      [&](int status, const auto& headers) {
        log.push_back("start " + std::to_string(status));
        for (const auto& [name, value] : headers)
          if (name == "content-type") log.push_back("type " + value);
        return true;
      },
      [&](std::string_view chunk) {
        log.push_back(std::string(chunk));
        if (chunk.find("one") != std::string_view::npos) first_chunk_seen.notify();
        return true;
      });
  EXPECT_TRUE(server_saw_signal);
  EXPECT_EQ(response.status, 200);
  // Streamed data goes only to the chunk callback, so the returned body stays empty.
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.header("content-type"), "text/event-stream");
  EXPECT_EQ(log, (std::vector<std::string>{"start 200", "type text/event-stream", "data: one\n\n", "data: two\n\n"}));
}

TEST(CurlTransportStreamTest, StartIsCalledOnceEvenWithoutABody) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConnection& c) { c.respond(401, {}, ""); });
  CurlTransport transport;
  int starts = 0, chunks = 0;
  HttpResponse response = transport.stream(
      request_to(server.url()), [&](int status, const auto&) { return ++starts, status == 401; },
      [&](std::string_view) { return ++chunks, true; });
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(chunks, 0);
}

// Streams forever (until the client leaves or the server stops).
void endless_stream(const NetFakeRequest&, NetFakeConnection& c) {
  // Sends a tick every 5 ms for at most 2000 ticks, about 10 seconds, and stops early once `chunk`
  // reports false.
  c.start_chunked(200, {});
  for (int i = 0; i < 2000 && c.chunk("data: tick\n\n"); ++i) c.stall(5ms);
}

TEST(CurlTransportStreamTest, FalseFromEitherCallbackAborts) {
  NetFakeServer server(endless_stream);
  CurlTransport transport;
  int chunks = 0;
  EXPECT_EQ(failure_kind([&] {
              transport.stream(request_to(server.url()), [](int, const auto&) { return true; },
                               [&](std::string_view) { return ++chunks < 3; });
            }),
            TransportError::Kind::Aborted);
  EXPECT_EQ(chunks, 3);

  chunks = 0;
  EXPECT_EQ(failure_kind([&] {
              // A start callback that returns false aborts before any chunk is delivered.
              transport.stream(request_to(server.url()), [](int, const auto&) { return false; },
                               [&](std::string_view) { return ++chunks, true; });
            }),
            TransportError::Kind::Aborted);
  EXPECT_EQ(chunks, 0);
}

TEST(CurlTransportStreamTest, ExceptionFromACallbackReachesTheCaller) {
  NetFakeServer server(endless_stream);
  CurlTransport transport;
  // The callback's own exception reaches the caller unchanged and is not wrapped in a
  // `TransportError`.
  EXPECT_THROW(transport.stream(request_to(server.url()), [](int, const auto&) { return true; },
                                [](std::string_view) -> bool { throw std::invalid_argument("bad event"); }),
               std::invalid_argument);
  // The handle goes back to the pool in a usable state.
  NetFakeServer plain([](const NetFakeRequest&, NetFakeConnection& c) { c.respond(200, {}, "fine"); });
  EXPECT_EQ(transport.send(request_to(plain.url())).body, "fine");
}

// ---- failures ----------------------------------------------------------------------------------

TEST(CurlTransportFailureTest, RefusedConnectionIsConnect) {
  CurlTransport transport;
  // Nothing listens on the chosen port, so the refused connection must be reported as Connect.
  std::string url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  EXPECT_EQ(failure_kind([&] { transport.send(request_to(url)); }), TransportError::Kind::Connect);
}

TEST(CurlTransportFailureTest, StalledServerIsTimeout) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConnection& c) { c.stall(kGenerous); });
  CurlTransport transport;
  HttpRequest request = request_to(server.url());
  // 300 ms against a 20-second stall, so the overall timeout fires.
  request.timeout = 300ms;
  EXPECT_EQ(failure_kind([&] { transport.send(request); }), TransportError::Kind::Timeout);
}

TEST(CurlTransportFailureTest, StreamThatFallsSilentHitsTheIdleLimit) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConnection& c) {
    c.start_chunked(200, {});
    c.chunk("data: first\n\n");
    c.stall(kGenerous);
  });
  CurlTransport transport;
  HttpRequest request = request_to(server.url());
  // One second of silence after the first chunk trips the idle limit, and data received before it
  // is kept.
  request.idle_timeout = 1000ms;
  std::string received;
  EXPECT_EQ(failure_kind([&] {
              transport.stream(request, [](int, const auto&) { return true; },
                               [&](std::string_view chunk) { return received.append(chunk), true; });
            }),
            TransportError::Kind::Timeout);
  EXPECT_EQ(received, "data: first\n\n");
}

TEST(CurlTransportFailureTest, SteadyStreamOutlastsItsIdleLimit) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConnection& c) {
    c.start_chunked(200, {});
    // 25 chunks at 100 ms gaps take about 2.5 s, longer than the 2 s idle limit, so the limit has
    // to restart with each chunk.
    for (int i = 0; i < 25; ++i) {
      c.chunk("x");
      c.stall(100ms);
    }
    c.end_chunked();
  });
  CurlTransport transport;
  HttpRequest request = request_to(server.url());
  request.idle_timeout = 2000ms;  // the whole stream takes longer than this, each gap far less
  std::string received;
  // A null start callback is accepted.
  transport.stream(request, nullptr, [&](std::string_view chunk) { return received.append(chunk), true; });
  EXPECT_EQ(received, std::string(25, 'x'));
}

TEST(CurlTransportFailureTest, ConnectionClosedMidBodyIsAnError) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConnection& c) {
    // The headers promise 100 bytes but only 9 arrive before the close, so a truncated body must
    // fail rather than come back as partial success.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    c.close_after();
  });
  CurlTransport transport;
  EXPECT_EQ(failure_kind([&] { transport.send(request_to(server.url())); }), TransportError::Kind::Other);
}

}  // namespace
}  // namespace corvantis::net
