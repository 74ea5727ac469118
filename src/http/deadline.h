// A time limit on a connection's socket: when it passes, the socket is shut down and closed, which
// ends whatever read or write is pending. Re-arming is cheap (a field write): one timer wait is kept
// and, when it fires early, it waits again for the current deadline, so a busy keep-alive connection
// costs no timer operations per request.
//
// Not thread-safe: every call happens on the owning connection's I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvantis::http {

class Deadline {
 public:
  explicit Deadline(boost::asio::ip::tcp::socket& socket);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Closes the socket `limit` from now unless re-armed or disarmed first. `owner` is kept alive by the
  // pending wait (the connection that owns this deadline and the socket).
  void arm(std::chrono::milliseconds limit, std::shared_ptr<void> owner);
  void disarm() { deadline_ = Clock::time_point::max(); }
  // Disarms and ends the pending wait, releasing the owner.
  void cancel();
  // True once the deadline closed the socket.
  bool expired() const { return expired_; }

 private:
  using Clock = std::chrono::steady_clock;
  void wait(std::shared_ptr<void> owner);

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::uint64_t generation_ = 0;
  bool waiting_ = false;
  bool expired_ = false;
};

}  // namespace corvantis::http
