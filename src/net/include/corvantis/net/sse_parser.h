// Incremental parser of a text/event-stream body, as model providers send it. Feed it pieces in any
// split; it yields whole events. Handles "\n", "\r\n" and "\r" line ends, multi-line data (joined
// with "\n"), comments (lines starting with ':'), a byte order mark at the very start, and "event",
// "data", "id" and "retry" fields. An event without data lines is not dispatched; the id carries over
// to later events as the stream's last event id. Not thread-safe: one parser per stream.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::net {

struct SseEvent {
  std::string event;   // "" when the stream named none ("message" by convention)
  std::string data;
  std::string id;
  std::optional<long> retry;
};

class SseParser {
 public:
  using Callback = std::function<void(const SseEvent&)>;
  explicit SseParser(Callback on_event) : on_event_(std::move(on_event)) {}
  void feed(std::string_view chunk);
  // Ends the stream: an event not closed by a blank line is dispatched when it has data.
  void finish();

 private:
  void line(std::string_view text);
  void dispatch();

  Callback on_event_;
  std::string pending_;
  bool last_was_cr_ = false;
  SseEvent current_;
  bool has_data_ = false;
  bool first_line_ = true;
};

}  // namespace corvantis::net
