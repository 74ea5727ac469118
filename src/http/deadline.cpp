/*
 * Implements Deadline with one steady_timer wait tagged by a generation counter. A later deadline
 * only moves deadline_, and a superseded callback sees its stale generation and returns.
 */
#include "deadline.h"

namespace corvantis::http {

Deadline::Deadline(boost::asio::ip::tcp::socket& socket) : socket_(socket), timer_(socket.get_executor()) {}

void Deadline::arm(std::chrono::milliseconds limit, std::shared_ptr<void> owner) {
  deadline_ = Clock::now() + limit;
  // A pending wait that fires no later than the new deadline is kept, e.g. a 30 s wait re-armed
  // for 60 s; only a sooner deadline resets the timer.
  if (waiting_ && timer_.expiry() <= deadline_) return;  // the pending wait re-checks when it fires
  timer_.expires_at(deadline_);
  wait(std::move(owner));
}

void Deadline::cancel() {
  disarm();
  // The generation bump makes the cancelled callback return at once, dropping its owner reference.
  ++generation_;
  waiting_ = false;
  timer_.cancel();
}

void Deadline::wait(std::shared_ptr<void> owner) {
  waiting_ = true;
  std::uint64_t generation = ++generation_;
  timer_.async_wait([this, owner = std::move(owner), generation](boost::system::error_code ec) mutable {
    if (generation != generation_) return;  // superseded by a later wait or cancelled
    waiting_ = false;
    // A cancelled wait or a disarmed deadline ends here without closing the socket.
    if (ec || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) {
      timer_.expires_at(deadline_);
      wait(std::move(owner));
      return;
    }
    expired_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  });
}

}  // namespace corvantis::http
