// A Server-Sent Events response. The handler of a streaming route receives one and writes records to
// it; each record is flushed to the client at once. Until the first send() the handler may still throw
// HttpError (for example after validation), and the client gets an ordinary error answer instead.
//
// Thread-safe: send() may be called from any thread. send() blocks while the client's unsent backlog
// is above the stream's bound (back-pressure) and returns false once the client has gone away or the
// server is stopping; producers check closed() between steps to cancel abandoned work.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corvantis/core/json.h"
#include "corvantis/http/headers.h"

namespace corvantis::http {

class SseStream {
 public:
  virtual ~SseStream() = default;

  // Headers for the response, effective only before the first send. The stream always answers 200
  // with Content-Type: text/event-stream; Cache-Control: no-cache and X-Accel-Buffering: no are
  // present unless replaced here.
  virtual void set_header(std::string_view name, std::string_view value) = 0;

  // Writes "event: <event>\ndata: <compact JSON of data>\n\n" ("event:" line omitted when empty).
  virtual bool send(std::string_view event, const core::Json& data) = 0;
  // Writes text that is already a whole record (or a comment line like ": ping\n\n").
  virtual bool send_raw(std::string_view record) = 0;

  virtual bool closed() const = 0;
  // Waits until the client goes away or `timeout` passes; returns closed().
  virtual bool wait_closed(std::chrono::milliseconds timeout) = 0;
};

// The text of one record, as send() writes it.
std::string format_sse_record(std::string_view event, const core::Json& data);

}  // namespace corvantis::http
