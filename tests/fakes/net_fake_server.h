// A tiny HTTP/1.1 server on 127.0.0.1 for the outbound client's tests, written on raw sockets so the
// tests control every byte and every pause: each request is handed to a handler that answers through
// its NetFakeConnection (whole responses, chunked streams, raw bytes, stalls).
//
// Thread-safe: the server runs one thread per connection; requests() and connections() may be called
// from any thread. The destructor wakes stalled handlers and closes every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvantis::testing {

using NetFakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct NetFakeRequest {
  std::string method;
  std::string target;
  NetFakeHeaders headers;  // names lower-cased
  std::string body;
  std::string header(std::string_view name) const;  // "" when absent
};

// A one-shot flag for handshakes between a test and a handler.
class NetSignal {
 public:
  void notify();
  // True once notified; false when `limit` passed first.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

class NetFakeConnection {
 public:
  struct Shared;
  NetFakeConnection(int fd, std::shared_ptr<Shared> shared) : fd_(fd), shared_(std::move(shared)) {}
  NetFakeConnection(const NetFakeConnection&) = delete;
  NetFakeConnection& operator=(const NetFakeConnection&) = delete;

  // Each returns false once the peer has gone.
  bool write(std::string_view bytes);
  bool respond(int status, const NetFakeHeaders& headers, std::string_view body);
  bool start_chunked(int status, const NetFakeHeaders& headers);
  bool chunk(std::string_view data);
  bool end_chunked();
  // Sends nothing until the server stops or `limit` passes.
  void stall(std::chrono::milliseconds limit);
  // Closes the connection once the handler returns.
  void close_after() { close_ = true; }
  bool closing() const { return close_; }

 private:
  int fd_;
  std::shared_ptr<Shared> shared_;
  bool close_ = false;
};

using NetFakeHandler = std::function<void(const NetFakeRequest&, NetFakeConnection&)>;

class NetFakeServer {
 public:
  explicit NetFakeServer(NetFakeHandler handler);
  ~NetFakeServer();
  NetFakeServer(const NetFakeServer&) = delete;
  NetFakeServer& operator=(const NetFakeServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view target = "/") const;
  std::vector<NetFakeRequest> requests() const;
  int connections() const { return connections_; }

 private:
  void accept_loop();
  void serve(int fd);

  NetFakeHandler handler_;
  std::shared_ptr<NetFakeConnection::Shared> shared_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<NetFakeRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace corvantis::testing
