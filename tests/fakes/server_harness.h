// Test helpers for the HTTP server: a server running on a free loopback port in a background thread,
// and a bare TCP client for exchanges a full HTTP client hides (partial requests, unread answers,
// disconnects). Every blocking call takes a time limit so a fault fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corvantis/core/worker_pool.h"
#include "fakes/test_support.h"
#include "corvantis/http/router.h"
#include "corvantis/http/server.h"

namespace corvantis::testing {

using namespace std::chrono_literals;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request through the shared libcurl client.
ClientResponse send_request(const std::string& method, const std::string& url, HeaderList headers = {},
                        std::string body = {}, std::chrono::milliseconds timeout = 10s);

// Options for a test server: loopback, port 0, two I/O threads.
http::ServerOptions test_options();

class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<const http::Router> router, http::ServerOptions options = test_options());
  explicit RunningServer(const http::Router& router, http::ServerOptions options = test_options());
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  ~RunningServer();

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  http::Server& server() { return *server_; }
  // Stops the server and waits for run() to return.
  void stop();

 private:
  core::WorkerPool pool_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// A plain TCP connection to 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receive_buffer_bytes = 0);
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient();

  // False when the peer has closed or reset the connection.
  bool send(std::string_view data);
  // Reads until `marker` has arrived (true) or the time limit, end of stream or an error (false).
  bool read_until(std::string_view marker, std::chrono::milliseconds limit = 10s);
  // Reads until the peer closes the connection; false when the limit passes first.
  bool read_to_close(std::chrono::milliseconds limit = 10s);
  // Everything received so far.
  const std::string& received() const { return received_; }
  void clear() { received_.clear(); }
  void close();

 private:
  // One recv with a time limit: bytes read, 0 at end of stream, -1 on timeout or error.
  long read_some(std::chrono::milliseconds limit);

  int fd_ = -1;
  std::string received_;
};

// The body of a complete HTTP/1.1 answer in `raw` whose body is chunked, with the framing removed;
// nullopt when the chunked body is incomplete.
std::optional<std::string> dechunk(std::string_view raw);

}  // namespace corvantis::testing
