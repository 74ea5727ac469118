/*
 * A minimal HTTP/1.1 server for tests, built on raw sockets. The constructor binds a loopback
 * listener on a kernel-chosen port and starts an acceptor thread. The acceptor gives each accepted
 * socket its own thread running serve(). serve() reads requests one at a time, records each in
 * requests_, and passes it to the handler through a fresh NetFakeConnection. All connections share
 * one Shared block, and the destructor sets its stopping flag so that stalled handlers and the
 * acceptor can finish before every thread is joined.
 */
#include "fakes/net_fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "corvantis/core/text.h"

namespace corvantis::testing {

// Shared by the server and every connection it creates: the destructor sets stopping, and cv wakes
// any handler blocked in stall().
struct NetFakeConnection::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
};

namespace {

// Upper bound on a request head. Reading gives up once this many bytes are buffered with no blank
// line, though the buffer can pass it by up to one receive of 16384 bytes.
constexpr std::size_t kMaxHead = 65536;

// Strips leading spaces and tabs, and trailing spaces, tabs and CR, from a header name or value.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Reads more bytes into `buffer`; false at end of stream or on error.
bool receive(int fd, std::string& buffer) {
  char data[16384];
  for (;;) {
    // A return of 0 means the peer closed. That case and any error other than EINTR both fall
    // through to false, while EINTR retries the read.
    ssize_t n = ::recv(fd, data, sizeof data, 0);
    if (n > 0) {
      buffer.append(data, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Splits the request line on its first two spaces, so "GET /a HTTP/1.1" gives method "GET" and
// target "/a"; a request line with fewer than two spaces is rejected.
bool parse_head(std::string_view head, NetFakeRequest& request) {
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto first = request_line.find(' ');
  auto second = request_line.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, second - first - 1));
  std::size_t start = line_end == std::string_view::npos ? head.size() : line_end + 2;
  // Each later line becomes one header entry. Lines without a colon are skipped, names are
  // lower-cased and values trimmed, and repeated names are all kept in arrival order.
  while (start < head.size()) {
    std::size_t end = std::min(head.find("\r\n", start), head.size());
    std::string_view line = head.substr(start, end - start);
    start = end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(core::to_lower(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

// Reads one request (head and Content-Length body); bytes of a following request stay in `buffer`.
bool read_request(int fd, std::string& buffer, NetFakeRequest& request) {
  std::size_t head_end;
  // Bytes left over from a pipelined earlier request may already hold a complete head, so the
  // buffer is searched before anything is received.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead || !receive(fd, buffer)) return false;
  }
  if (!parse_head(std::string_view(buffer).substr(0, head_end), request)) return false;
  buffer.erase(0, head_end + 4);
  std::string length = request.header("content-length");
  // A missing Content-Length means no body, and text that strtoull cannot parse also gives 0.
  std::size_t body_size = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
  while (buffer.size() < body_size)
    if (!receive(fd, buffer)) return false;
  request.body = buffer.substr(0, body_size);
  buffer.erase(0, body_size);
  return true;
}

// Only 200 gets the reason "OK"; any other code uses the word "Status", so 404 gives "HTTP/1.1 404
// Status\r\n".
std::string status_line(int status) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Status") + "\r\n";
}

std::string header_block(const NetFakeHeaders& headers) {
  std::string out;
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

}  // namespace

// Looks up a header case-insensitively and returns the first match, which works because parse_head
// stored every name lower-cased.
std::string NetFakeRequest::header(std::string_view name) const {
  std::string wanted = core::to_lower(name);
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return {};
}

// set_ is never cleared, so a wait that starts after notify() returns true at once.
void NetSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

bool NetSignal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return set_; });
}

bool NetFakeConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than SIGPIPE. The
    // loop resends whatever part a partial send left over.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Content-Length is taken from body and written ahead of the caller's headers.
bool NetFakeConnection::respond(int status, const NetFakeHeaders& headers, std::string_view body) {
  return write(status_line(status) + "Content-Length: " + std::to_string(body.size()) + "\r\n" +
               header_block(headers) + "\r\n" + std::string(body));
}

bool NetFakeConnection::start_chunked(int status, const NetFakeHeaders& headers) {
  return write(status_line(status) + "Transfer-Encoding: chunked\r\n" + header_block(headers) + "\r\n");
}

bool NetFakeConnection::chunk(std::string_view data) {
  char size[32];
  // The chunk size is written in hex, so 26 bytes give "1a\r\n"; an empty chunk writes the same
  // bytes as end_chunked().
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return write(std::string(size) + std::string(data) + "\r\n");
}

bool NetFakeConnection::end_chunked() { return write("0\r\n\r\n"); }

// Sleeps without sending until the limit passes or the server sets stopping, so server destruction
// is not held up by a long stall.
void NetFakeConnection::stall(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait_for(lock, limit, [&] { return shared_->stopping; });
}

NetFakeServer::NetFakeServer(NetFakeHandler handler)
    : handler_(std::move(handler)), shared_(std::make_shared<NetFakeConnection::Shared>()) {
  // Port is left at 0 in addr, so bind lets the kernel pick a free port, and getsockname then
  // reads back which one.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("fake server cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The acceptor thread is only started once listening has succeeded, so a failed constructor
  // leaves no thread behind.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping is set before the listener is shut down, so the acceptor sees the flag when accept4
// fails. The acceptor is joined before open_fds_ is walked, so no connection threads can be added
// during the shutdown loop or the join loop.
NetFakeServer::~NetFakeServer() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // wakes recv() in serve()
  }
  for (auto& thread : threads_) thread.join();
}

std::string NetFakeServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

// Returns a copy made under the lock, because serve() threads may append requests at the same
// moment.
std::vector<NetFakeRequest> NetFakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void NetFakeServer::accept_loop() {
  for (;;) {
    // A failure while stopping ends the loop; any other accept failure is retried.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(shared_->mutex);
      if (shared_->stopping) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    ++connections_;
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void NetFakeServer::serve(int fd) {
  std::string buffer;
  for (;;) {
    // Each request is stored before the handler runs, so a test can see it even while the handler
    // stalls.
    NetFakeRequest request;
    if (!read_request(fd, buffer, request)) break;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // A fresh connection object is made per request, so close_after() affects only the request it
    // was called during.
    NetFakeConnection connection(fd, shared_);
    try {
      handler_(request, connection);
    } catch (...) {
      // A handler that throws ends the connection without sending anything more.
      break;
    }
    // A "close" value in the Connection header is matched case-insensitively.
    if (connection.closing() || core::to_lower(request.header("connection")) == "close") break;
  }
  std::lock_guard lock(mutex_);
  // The fd is removed from open_fds_ under the lock before it is closed, so the destructor never
  // shuts down a descriptor number that has already been released.
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace corvantis::testing
