// The SseStream a streaming handler writes to, and the connection side that drains it. Producers
// append framed records to a pending buffer under a mutex and wake the connection, which writes the
// buffer out on its I/O thread; send() waits while pending plus in-flight bytes exceed the bound.
//
// Thread-safe. The producer side (SseStream members) may be called from any thread; the connection
// side (take, wrote, finish, fail, mark_closed) is called by the owning connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "corvantis/http/headers.h"
#include "corvantis/http/sse.h"

namespace corvantis::http {

class SseChannel final : public SseStream {
 public:
  // `headers`: extra response headers (CORS). `version`: the request's HTTP version; 1.1 streams with
  // chunked framing, 1.0 ends the response by closing the connection. `wake` asks the connection to call take() soon; it is called
  // without the lock held, at most once between two take() calls.
  SseChannel(Headers headers, unsigned version, std::size_t max_backlog, std::function<void()> wake);
  SseChannel(const SseChannel&) = delete;
  SseChannel& operator=(const SseChannel&) = delete;

  void set_header(std::string_view name, std::string_view value) override;
  bool send(std::string_view event, const core::Json& data) override;
  bool send_raw(std::string_view record) override;
  bool closed() const override;
  bool wait_closed(std::chrono::milliseconds timeout) override;

  // True once the response head was queued (an error can no longer be answered as JSON).
  bool started() const;
  // Moves the bytes waiting to be written into `out` (replacing its contents); false when none wait.
  bool take(std::string& out);
  // The bytes last taken have been written.
  void wrote();
  // The handler returned: queues the end of the response (the head first when nothing was sent).
  void finish();
  // The handler failed after the response started: no end marker, the connection must close.
  void fail();
  // True after finish() or fail().
  bool ended() const;
  // The client went away or the server is stopping: producers are released and later sends fail.
  void mark_closed();

 private:
  bool append(std::string_view record);
  void start_locked();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Headers headers_;
  const unsigned version_;
  const bool chunked_;
  const std::size_t max_backlog_;
  std::function<void()> wake_;
  std::string pending_;
  std::size_t in_flight_ = 0;
  bool started_ = false;
  bool ended_ = false;
  bool closed_ = false;
  bool wake_requested_ = false;
};

}  // namespace corvantis::http
