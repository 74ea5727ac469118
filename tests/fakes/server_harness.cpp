/*
 * Helpers for testing the HTTP server. send_request wraps the libcurl client from test_support.
 * RunningServer binds an http::Server on a loopback port and runs it on a background thread backed
 * by its own worker pool. RawClient is a bare TCP socket that collects every received byte into
 * one string, and every read waits through poll with a time limit. dechunk removes chunked framing
 * from a captured response.
 */
#include "fakes/server_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvantis::testing {

ClientResponse send_request(const std::string& method, const std::string& url, HeaderList headers, std::string body,
                        std::chrono::milliseconds timeout) {
  ClientRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout = timeout;
  return http_request(request);
}

// Port 0 lets the server take any free port; RunningServer reads the real one back after bind().
http::ServerOptions test_options() {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.io_threads = 2;
  return options;
}

// pool_ is declared before server_, so it is built first and destroyed last, outliving the server
// that uses it.
RunningServer::RunningServer(std::shared_ptr<const http::Router> router, http::ServerOptions options)
    : pool_(core::WorkerPool::Options{.resident_threads = 2, .max_threads = 64, .idle_timeout = 5s}) {
  server_ = std::make_unique<http::Server>(std::move(router), std::move(options), pool_);
  // bind() runs on the calling thread, so port_ is known and connections can queue as soon as the
  // constructor returns, even before run() starts.
  server_->bind();
  port_ = server_->port();
  thread_ = std::thread([this] { server_->run(); });
}

// Copies the router into a shared_ptr so the server owns its own copy.
RunningServer::RunningServer(const http::Router& router, http::ServerOptions options)
    : RunningServer(std::make_shared<const http::Router>(router), std::move(options)) {}

RunningServer::~RunningServer() { stop(); }

void RunningServer::stop() {
  server_->stop();
  // The joinable check lets the destructor call stop() again after a test already has.
  if (thread_.joinable()) thread_.join();
}

std::string RunningServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

RawClient::RawClient(std::uint16_t port, int receive_buffer_bytes) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // The receive buffer is set before connect, so a small value limits the window from the start;
  // this lets a test leave a server blocked on answers it does not read.
  if (receive_buffer_bytes > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long RawClient::read_some(std::chrono::milliseconds limit) {
  pollfd entry{fd_, POLLIN, 0};
  // A timeout and a poll error both return -1, which callers treat like end of stream.
  if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return -1;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n > 0) received_.append(chunk, static_cast<std::size_t>(n));
  return n;
}

bool RawClient::read_until(std::string_view marker, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The search covers everything received so far, so a marker that arrived in an earlier read
  // counts at once.
  while (received_.find(marker) == std::string::npos) {
    // The time left is recomputed each round, so many small reads together cannot run past the
    // overall limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || read_some(left) <= 0) return false;
  }
  return true;
}

bool RawClient::read_to_close(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;  // end of stream or reset: closed either way
    received_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Skips the head up to the blank line, then reads hex-sized chunks: "5\r\nhello\r\n0\r\n\r\n"
// gives "hello". std::stoul throws when a size line does not start with a hex digit.
std::optional<std::string> dechunk(std::string_view raw) {
  std::size_t start = raw.find("\r\n\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = raw.substr(start + 4);
  std::string body;
  for (;;) {
    std::size_t line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::size_t size = std::stoul(std::string(rest.substr(0, line_end)), nullptr, 16);
    rest.remove_prefix(line_end + 2);
    // After the zero-size chunk, only an immediate CRLF is accepted as the end, so trailer headers
    // give nullopt.
    if (size == 0) return rest.starts_with("\r\n") ? std::optional(body) : std::nullopt;
    if (rest.size() < size + 2) return std::nullopt;
    body.append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

}  // namespace corvantis::testing
