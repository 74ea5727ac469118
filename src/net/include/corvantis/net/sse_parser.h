// Incremental parser of a text/event-stream body, as model providers send it. Feed it pieces in any
// split; it yields whole events. Handles "\n", "\r\n" and "\r" line ends, multi-line data (joined
// with "\n"), comments (lines starting with ':'), a byte order mark at the very start, and "event",
// "data", "id" and "retry" fields. An event without data lines is not dispatched; the id carries over
// to later events as the stream's last event id. Not thread-safe: one parser per stream.
//
// With a bound, one event (its data so far plus the line being read) may hold at most that many bytes;
// a longer one throws SseError, so a stream that never ends its line cannot take all memory. The
// parser then starts afresh.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvantis::net {

struct SseEvent {
  std::string event;   // "" when the stream named none ("message" by convention)
  std::string data;
  std::string id;
  std::optional<long> retry;
};

class SseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SseParser {
 public:
  using Callback = std::function<void(const SseEvent&)>;
  // `max_event_bytes` 0: no bound.
  explicit SseParser(Callback on_event, std::size_t max_event_bytes = 0)
      : on_event_(std::move(on_event)), max_event_bytes_(max_event_bytes) {}
  // Throws SseError for an event over the bound, and whatever the callback throws.
  void feed(std::string_view chunk);
  // Ends the stream: an event not closed by a blank line is dispatched when it has data.
  void finish();

 private:
  void line(std::string_view text);
  void dispatch();
  // Throws SseError when a line of `line_bytes` would take the current event over the bound.
  void check_room(std::size_t line_bytes);

  Callback on_event_;
  std::size_t max_event_bytes_;
  std::string pending_;
  bool last_was_cr_ = false;
  SseEvent current_;
  bool has_data_ = false;
  bool first_line_ = true;
};

}  // namespace corvantis::net
