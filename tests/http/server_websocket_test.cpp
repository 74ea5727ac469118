// WebSocket connections through a real server, driven by a small Beast client.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "corvantis/http/server.h"
#include "fakes/test_support.h"
#include "fakes/server_harness.h"

namespace corvantis::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using testing::RunningServer;
using namespace std::chrono_literals;

// A WebSocket client whose every operation has a time limit.
class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& path, std::optional<std::string> origin = std::nullopt) : ws_(io_) {
    net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws_).connect(endpoint);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (origin) request.set(beast::http::field::origin, *origin);
    }));
    handshake_error_ = run([&](auto done) {
      ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), path, done);
    });
  }

  beast::error_code handshake_error() const { return handshake_error_; }
  unsigned handshake_status() const { return response_.result_int(); }

  beast::error_code send(const std::string& text, bool binary = false) {
    ws_.binary(binary);
    return run([&](auto done) { ws_.async_write(net::buffer(text), [done](beast::error_code ec, std::size_t) { done(ec); }); });
  }

  // The next message, or nullopt when the connection ended (then close_code() tells why).
  std::optional<std::string> read(std::chrono::milliseconds limit = 10s) {
    buffer_.clear();
    last_error_ = run([&](auto done) { ws_.async_read(buffer_, [done](beast::error_code ec, std::size_t) { done(ec); }); }, limit);
    if (last_error_) return std::nullopt;
    return beast::buffers_to_string(buffer_.data());
  }

  beast::error_code last_error() const { return last_error_; }
  std::uint16_t close_code() const { return ws_.reason().code; }

  beast::error_code ping() {
    return run([&](auto done) { ws_.async_ping({}, done); });
  }
  beast::error_code close(std::uint16_t code) {
    return run([&](auto done) { ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), done); });
  }
  websocket::stream<net::ip::tcp::socket>& stream() { return ws_; }

 private:
  // Starts an operation and runs the client's context until it completes or `limit` passes; a late
  // operation is cancelled and reported as timed out.
  template <typename Start>
  beast::error_code run(Start start, std::chrono::milliseconds limit = 10s) {
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec) { result = ec; });
    io_.restart();
    io_.run_for(limit);
    if (!result) {
      beast::get_lowest_layer(ws_).cancel();
      io_.restart();
      io_.run();
      return beast::error::timeout;
    }
    return *result;
  }

  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  beast::error_code handshake_error_;
  beast::error_code last_error_;
};

// What the server-side handlers saw, for tests to wait on.
struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;
  std::vector<bool> binary;
  std::vector<std::uint64_t> opened_ids;
  int closes = 0;
  WebSocketPtr connection;
  std::string upgrade_path;

  template <typename Predicate>
  bool wait(Predicate predicate, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return predicate(*this); });
  }
};

// An echo endpoint that records everything; "close:<code>" makes the server close the connection.
WebSocketHandler echo_handler(Observed& observed) {
  WebSocketHandler handler;
  handler.on_open = [&observed](const WebSocketPtr& connection, const Request& upgrade) {
    std::lock_guard lock(observed.mutex);
    observed.connection = connection;
    observed.opened_ids.push_back(connection->id());
    observed.upgrade_path = upgrade.path;
    observed.changed.notify_all();
  };
  handler.on_message = [&observed](const WebSocketPtr& connection, std::string message, bool binary) {
    if (message.starts_with("close:")) {
      connection->close(static_cast<std::uint16_t>(std::stoi(message.substr(6))), "bye");
    } else if (!binary) {
      connection->send_text("echo:" + message);
    }
    std::lock_guard lock(observed.mutex);
    observed.messages.push_back(std::move(message));
    observed.binary.push_back(binary);
    observed.changed.notify_all();
  };
  handler.on_close = [&observed](const WebSocketPtr&) {
    std::lock_guard lock(observed.mutex);
    ++observed.closes;
    observed.changed.notify_all();
  };
  return handler;
}

// A router with the echo endpoint at /ws.
std::shared_ptr<Router> echo_router(Observed& observed) {
  auto router = std::make_shared<Router>();
  router->websocket("/ws", echo_handler(observed));
  return router;
}

// The server side of the first connection the endpoint saw, or null when none opened in time.
WebSocketPtr opened_connection(Observed& observed) {
  if (!observed.wait([](Observed& o) { return o.connection != nullptr; })) return nullptr;
  std::lock_guard lock(observed.mutex);
  return observed.connection;
}

class ServerWebSocketTest : public ::testing::Test {
 protected:
  ServerWebSocketTest() {
    auto router = std::make_shared<Router>();
    router->websocket("/ws/terminal", echo_handler(observed_));
    ServerOptions options = testing::test_options();
    options.ws_max_message_bytes = 1024;
    server_ = std::make_unique<RunningServer>(router, options);
  }

  Observed observed_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(ServerWebSocketTest, EchoesTextAndPassesBinary) {
  WsClient client(server_->port(), "/ws/terminal");
  ASSERT_FALSE(client.handshake_error()) << client.handshake_error().message();
  ASSERT_FALSE(client.send("hello"));
  EXPECT_EQ(client.read(), "echo:hello");
  ASSERT_FALSE(client.send(std::string("\x00\x01", 2), true));
  ASSERT_TRUE(observed_.wait([](Observed& o) { return o.messages.size() == 2; }));
  std::lock_guard lock(observed_.mutex);
  EXPECT_EQ(observed_.messages[1], std::string("\x00\x01", 2));
  EXPECT_TRUE(observed_.binary[1]);
  EXPECT_EQ(observed_.upgrade_path, "/ws/terminal");
}

TEST_F(ServerWebSocketTest, ManyMessagesAreHandledInOrder) {
  WsClient client(server_->port(), "/ws/terminal");
  ASSERT_FALSE(client.handshake_error());
  constexpr int kMessages = 500;
  for (int i = 0; i < kMessages; ++i) ASSERT_FALSE(client.send(std::to_string(i)));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(client.read(), "echo:" + std::to_string(i));
  std::lock_guard lock(observed_.mutex);
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(observed_.messages[i], std::to_string(i));
}

TEST_F(ServerWebSocketTest, SendTextFromManyThreadsDeliversEveryFrame) {
  WsClient client(server_->port(), "/ws/terminal");
  WebSocketPtr connection = opened_connection(observed_);
  ASSERT_NE(connection, nullptr);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(connection->send_text(std::to_string(t) + ":" + std::to_string(i)));
    });
  for (auto& sender : senders) sender.join();
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto frame = client.read();
    ASSERT_TRUE(frame.has_value()) << n;
    int thread = std::stoi(frame->substr(0, frame->find(':')));
    EXPECT_EQ(std::stoi(frame->substr(frame->find(':') + 1)), next[thread]++);  // each thread's order kept
  }
}

TEST_F(ServerWebSocketTest, AnswersPingsWhileOpen) {
  WsClient client(server_->port(), "/ws/terminal");
  std::atomic<int> pongs{0};
  client.stream().control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  ASSERT_FALSE(client.ping());
  ASSERT_FALSE(client.send("after ping"));
  EXPECT_EQ(client.read(), "echo:after ping");  // the pong is consumed while reading
  EXPECT_EQ(pongs.load(), 1);
}

TEST_F(ServerWebSocketTest, CloseCodesInBothDirections) {
  {
    WsClient client(server_->port(), "/ws/terminal");
    ASSERT_FALSE(client.send("close:4001"));
    EXPECT_EQ(client.read(), std::nullopt);
    EXPECT_EQ(client.last_error(), websocket::error::closed);
    EXPECT_EQ(client.close_code(), 4001);
  }
  {
    WsClient client(server_->port(), "/ws/terminal");
    ASSERT_FALSE(client.close(1000));
  }
  {
    WsClient client(server_->port(), "/ws/terminal");
    ASSERT_FALSE(client.send(std::string(2048, 'x')));  // over ws_max_message_bytes
    EXPECT_EQ(client.read(), std::nullopt);
    EXPECT_EQ(client.close_code(), 1009);
  }
  ASSERT_TRUE(observed_.wait([](Observed& o) { return o.closes == 3; }));
  std::lock_guard lock(observed_.mutex);
  EXPECT_EQ(observed_.opened_ids.size(), 3u);
  EXPECT_NE(observed_.opened_ids[0], observed_.opened_ids[1]);
  EXPECT_NE(observed_.opened_ids[1], observed_.opened_ids[2]);
}

TEST_F(ServerWebSocketTest, ForeignOriginsAreRefused) {
  WsClient foreign(server_->port(), "/ws/terminal", "https://evil.example.com");
  EXPECT_EQ(foreign.handshake_error(), websocket::error::upgrade_declined);
  EXPECT_EQ(foreign.handshake_status(), 403u);
  for (const std::string origin : {"http://localhost:5173", "tauri://localhost"}) {
    WsClient allowed(server_->port(), "/ws/terminal", origin);
    EXPECT_FALSE(allowed.handshake_error()) << origin;
  }
  WsClient no_origin(server_->port(), "/ws/terminal");
  EXPECT_FALSE(no_origin.handshake_error());
  ASSERT_TRUE(observed_.wait([](Observed& o) { return o.opened_ids.size() >= 3; }));
  std::lock_guard lock(observed_.mutex);
  EXPECT_EQ(observed_.opened_ids.size(), 3u);  // the refused one never opened
}

TEST_F(ServerWebSocketTest, PlainRequestToASocketRouteIsRefused) {
  auto response = testing::send_request("GET", server_->url("/ws/terminal"));
  EXPECT_EQ(response.status, 426);
}

TEST_F(ServerWebSocketTest, StopClosesWithGoingAway) {
  WsClient client(server_->port(), "/ws/terminal");
  ASSERT_TRUE(observed_.wait([](Observed& o) { return o.connection != nullptr; }));
  auto reader = std::async(std::launch::async, [&] {
    auto frame = client.read(20s);
    return std::make_pair(frame, client.close_code());
  });
  server_->stop();
  auto [frame, code] = reader.get();
  EXPECT_EQ(frame, std::nullopt);
  EXPECT_EQ(code, 1001);
  ASSERT_TRUE(observed_.wait([](Observed& o) { return o.closes == 1; }));
  std::lock_guard lock(observed_.mutex);
  EXPECT_FALSE(observed_.connection->send_text("too late"));
}

// A client that stops reading must not make the server queue without bound or block the sender, whether
// the frame count or the byte count reaches its bound first.
TEST(ServerWebSocketOverflowTest, StuckClientOverflowsTheQueueAndIsClosed) {
  struct Case {
    std::size_t frames, bytes;
  };
  for (Case bound : {Case{16, 8 << 20}, Case{1 << 20, 1 << 20}}) {
    SCOPED_TRACE(::testing::Message() << bound.frames << " frames, " << bound.bytes << " bytes");
    Observed observed;
    auto router = echo_router(observed);
    ServerOptions options = testing::test_options();
    options.ws_queue_frames = bound.frames;
    options.ws_queue_bytes = bound.bytes;
    RunningServer server(router, options);
    WsClient client(server.port(), "/ws");
    WebSocketPtr connection = opened_connection(observed);
    ASSERT_NE(connection, nullptr);
    // The client never reads: socket buffers fill, then the queue, then send_text fails.
    const std::string frame(64 * 1024, 'f');
    int accepted = 0;
    constexpr int kAttempts = 20000;  // ~1.3 GB if nothing pushed back
    while (accepted < kAttempts && connection->send_text(frame)) ++accepted;
    EXPECT_LT(accepted, kAttempts);
    EXPECT_FALSE(connection->is_open());
    EXPECT_FALSE(connection->send_text("more"));
    EXPECT_TRUE(observed.wait([](Observed& o) { return o.closes == 1; }));
  }
}

// One message bigger than the byte bound still goes out whole when nothing else waits.
TEST(ServerWebSocketOverflowTest, MessageLargerThanTheByteBoundIsSentWhenTheQueueIsEmpty) {
  Observed observed;
  auto router = echo_router(observed);
  ServerOptions options = testing::test_options();
  options.ws_queue_bytes = 1024;
  RunningServer server(router, options);
  WsClient client(server.port(), "/ws");
  WebSocketPtr connection = opened_connection(observed);
  ASSERT_NE(connection, nullptr);
  const std::string big(200 * 1024, 'b');
  ASSERT_TRUE(connection->send_text(big));
  EXPECT_EQ(client.read(), big);
  EXPECT_TRUE(connection->is_open());
}

// Frames sent with one key while the writer is busy leave as one frame; another key in between starts
// a new one.
TEST(ServerWebSocketMergeTest, FramesWithTheSameKeyAreJoinedWhileTheWriterIsBusy) {
  Observed observed;
  auto router = echo_router(observed);
  ServerOptions options = testing::test_options();
  options.ws_queue_bytes = 64 << 20;
  RunningServer server(router, options);
  WsClient client(server.port(), "/ws");
  client.stream().read_message_max(64 << 20);
  WebSocketPtr connection = opened_connection(observed);
  ASSERT_NE(connection, nullptr);
  WebSocketConnection::FrameMerge concat = [](std::string& queued, const std::string& incoming) {
    queued += incoming;
    return true;
  };
  WebSocketConnection::FrameMerge refuse = [](std::string&, const std::string&) { return false; };
  // More than loopback's socket buffers take while the client does not read: the writer stays busy.
  const std::string blocker(32 << 20, 'z');
  ASSERT_TRUE(connection->send_text(blocker));
  ASSERT_TRUE(connection->send_text("a", "one", concat));
  ASSERT_TRUE(connection->send_text("b", "one", concat));
  ASSERT_TRUE(connection->send_text("c", "two", concat));
  ASSERT_TRUE(connection->send_text("d", "one", concat));
  ASSERT_TRUE(connection->send_text("e", "one", concat));
  ASSERT_TRUE(connection->send_text("f", "one", refuse));   // another merge function: never joined
  ASSERT_TRUE(connection->send_text("g", "one", refuse));   // refused by the function
  ASSERT_TRUE(connection->send_text("plain"));
  ASSERT_TRUE(connection->send_text("h", "one", concat));  // after an unkeyed frame
  EXPECT_EQ(client.read(30s), blocker);
  for (const char* expected : {"ab", "c", "de", "f", "g", "plain", "h"}) EXPECT_EQ(client.read(), expected);
}

// A producer that paces itself with wait_for_room() delivers everything to a client that reads slowly,
// however small the queue, and gives up on a client that stops reading.
TEST(ServerWebSocketPacingTest, PacedProducerFollowsAReadingClientAndDropsAStuckOne) {
  Observed observed;
  auto router = echo_router(observed);
  ServerOptions options = testing::test_options();
  options.ws_queue_bytes = 256 * 1024;
  options.ws_stall_limit = 300ms;
  RunningServer server(router, options);
  WsClient client(server.port(), "/ws");
  WebSocketPtr connection = opened_connection(observed);
  ASSERT_NE(connection, nullptr);
  auto paced_send = [&](const std::string& frame) {
    if (!connection->send_text(frame)) return false;
    for (;;) {
      switch (connection->wait_for_room(50ms)) {
        case WebSocketConnection::Room::Available: return true;
        case WebSocketConnection::Room::Full: continue;
        case WebSocketConnection::Room::Closed: return false;
      }
    }
  };

  constexpr int kFrames = 200;  // 12.8 MB through a 256 KiB queue
  const std::string frame(64 * 1024, 'p');
  std::atomic<bool> all_sent{false};
  std::thread producer([&] {
    bool ok = true;
    for (int i = 0; i < kFrames && ok; ++i) ok = paced_send(frame);
    all_sent = ok;
  });
  std::size_t received = 0;
  for (int i = 0; i < kFrames; ++i) {
    auto message = client.read();
    if (!message) break;
    received += message->size();
    if (i % 20 == 0) std::this_thread::sleep_for(20ms);  // a slow reader
  }
  producer.join();
  EXPECT_TRUE(all_sent);
  EXPECT_EQ(received, kFrames * frame.size());
  EXPECT_TRUE(connection->is_open());

  // Now the client reads nothing: the producer is told the connection is gone instead of waiting forever.
  bool sent_everything = true;
  for (int i = 0; i < 2000 && sent_everything; ++i) sent_everything = paced_send(frame);
  EXPECT_FALSE(sent_everything);
  EXPECT_FALSE(connection->is_open());
  EXPECT_TRUE(observed.wait([](Observed& o) { return o.closes == 1; }));
}

// Messages the fast path takes are handled on the network thread, but never ahead of a message still
// waiting for the ordinary handler; a follow-up the fast path leaves runs in the message's place.
TEST(ServerWebSocketInlineTest, FastPathKeepsTheOrderOfMessages) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> handled;  // "<path>:<message>"
  auto record = [&](std::string entry) {
    std::lock_guard lock(mutex);
    handled.push_back(std::move(entry));
    changed.notify_all();
  };
  WebSocketHandler handler;
  handler.on_message = [&](const WebSocketPtr&, std::string message, bool) {
    if (message == "slow") std::this_thread::sleep_for(300ms);
    record("worker:" + message);
  };
  handler.on_message_inline = [&](const WebSocketPtr&, const std::string& message) -> WebSocketHandler::InlineOutcome {
    if (message.starts_with("fast")) {
      record("inline:" + message);
      return WebSocketHandler::InlineOutcome(std::in_place);
    }
    if (message.starts_with("part")) {
      record("inline:" + message);
      return [&record, message] { record("follow-up:" + message); };
    }
    return std::nullopt;
  };
  auto router = std::make_shared<Router>();
  router->websocket("/ws", handler);
  RunningServer server(router, testing::test_options());
  WsClient client(server.port(), "/ws");
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return handled.size() >= count; });
  };

  ASSERT_FALSE(client.send("slow"));
  ASSERT_FALSE(client.send("fast-1"));  // arrives while "slow" is still being handled
  ASSERT_TRUE(wait_for(2));
  std::vector<std::string> expected{"worker:slow", "worker:fast-1"};
  // The worker may still be returning from "fast-1" when the next message arrives (a loaded machine
  // widens that moment); such a message keeps its place on the worker. Once the worker is idle, the
  // fast path takes the message on the network thread.
  for (int i = 2;; ++i) {
    const std::string message = "fast-" + std::to_string(i);
    ASSERT_FALSE(client.send(message));
    ASSERT_TRUE(wait_for(expected.size() + 1));
    std::lock_guard lock(mutex);
    const std::string last = handled.back();
    ASSERT_TRUE(last == "inline:" + message || last == "worker:" + message) << last;
    expected.push_back(last);
    if (last.starts_with("inline:")) break;
    ASSERT_LT(i, 100) << "the fast path never took a message";
  }
  ASSERT_FALSE(client.send("part-3"));
  ASSERT_FALSE(client.send("other-4"));
  ASSERT_TRUE(wait_for(expected.size() + 3));
  for (const char* entry : {"inline:part-3", "follow-up:part-3", "worker:other-4"}) expected.push_back(entry);
  std::lock_guard lock(mutex);
  EXPECT_EQ(handled, expected);
}

}  // namespace
}  // namespace corvantis::http
