// A blocking WebSocket client for tests, over loopback: every operation has a time limit, so a
// fault fails a test instead of hanging it. Text and binary messages, pings, close codes, and a
// small receive buffer for tests of clients that stop reading.
//
// Not thread-safe: one thread uses a client at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::testing {

struct WsClientOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // added to the upgrade request
  int receive_buffer_bytes = 0;                               // SO_RCVBUF before connecting; 0 = default
  std::chrono::milliseconds timeout{10000};                   // connect and handshake
};

class WsClient {
 public:
  explicit WsClient(WsClientOptions options);
  WsClient(int port, const std::string& path);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // True once the handshake succeeded; otherwise error() says why and handshake_status() holds the
  // HTTP status of a refused upgrade (0 when there was no answer).
  bool connected() const;
  const std::string& error() const;
  int handshake_status() const;

  bool send_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool send_binary(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next message, or nullopt when the limit passed (timed_out() true) or the connection ended
  // (closed() true, close_code() from the peer's close frame, 0 when there was none).
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool timed_out() const;
  bool closed() const;
  std::uint16_t close_code() const;
  // Starts the closing handshake and waits for it (bounded).
  void close(std::uint16_t code = 1000);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::testing
