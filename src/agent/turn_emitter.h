// Emitting one event of a turn: append it to the thread's event log, then send it to the client.
// A plain string payload travels (and is logged) as {"text": ...}. Not synchronised beyond what
// SseStream guarantees; custom tool records may arrive from a tool's own threads, so emit() is
// guarded by a mutex to keep log lines and wire records in the same order.
#pragma once

#include <mutex>

#include "corvantis/agent/event_log.h"
#include "corvantis/http/sse.h"

namespace corvantis::agent {

class TurnEmitter {
 public:
  TurnEmitter(EventLog log, http::SseStream& stream) : log_(std::move(log)), stream_(stream) {}

  // False once the client has gone away.
  bool emit(const std::string& event, const core::Json& data) {
    const core::Json payload = data.is_string() ? core::Json{{"text", data}} : data;
    std::lock_guard lock(mutex_);
    log_.append(event, payload);
    return stream_.send(event, payload);
  }

 private:
  std::mutex mutex_;
  EventLog log_;
  http::SseStream& stream_;
};

}  // namespace corvantis::agent
