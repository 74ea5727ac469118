/*
 * Lines are cut from the fed bytes. An unfinished line is kept in pending_, and a trailing "\r" is
 * remembered in last_was_cr_, so a "\r\n" split across two chunks ends only one line. Each whole
 * line goes to line(), which fills current_ and calls dispatch() at a blank line.
 */
#include "corvantis/net/sse_parser.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace corvantis::net {

void SseParser::feed(std::string_view chunk) {
  // An empty chunk returns before last_was_cr_ is cleared, so a pending "\r" still swallows a "\n"
  // at the start of the next non-empty chunk.
  if (chunk.empty()) return;
  if (last_was_cr_ && !chunk.empty() && chunk.front() == '\n') chunk.remove_prefix(1);  // "\r" "\n" split
  last_was_cr_ = false;
  while (!chunk.empty()) {
    std::size_t end = chunk.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      check_room(pending_.size() + chunk.size());
      pending_.append(chunk);
      return;
    }
    if (pending_.empty()) {
      line(chunk.substr(0, end));
    } else {
      pending_.append(chunk.substr(0, end));
      // A line split over chunks is joined in pending_ first; a line wholly inside the chunk is
      // read in place without copying.
      line(pending_);
      pending_.clear();
    }
    bool cr = chunk[end] == '\r';
    chunk.remove_prefix(end + 1);
    if (cr) {
      if (chunk.empty()) last_was_cr_ = true;
      else if (chunk.front() == '\n') chunk.remove_prefix(1);
    }
  }
}

void SseParser::finish() {
  if (!pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    line(last);
  }
  dispatch();
  last_was_cr_ = false;
  first_line_ = true;
}

void SseParser::check_room(std::size_t line_bytes) {
  if (max_event_bytes_ == 0 || line_bytes + current_.data.size() <= max_event_bytes_) return;
  pending_.clear();
  current_ = SseEvent{};
  has_data_ = false;
  last_was_cr_ = false;
  first_line_ = true;
  throw SseError("an event of the stream is larger than " + std::to_string(max_event_bytes_) + " bytes");
}

void SseParser::line(std::string_view text) {
  check_room(text.size());
  if (first_line_) {
    first_line_ = false;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  if (text.empty()) {
    dispatch();
    return;
  }
  if (text.front() == ':') return;
  std::size_t colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  // A line without a colon is a field name with an empty value, so a bare "data" line adds an
  // empty data line and makes the event dispatchable.
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);

  if (field == "event") {
    current_.event = value;
  } else if (field == "data") {
    current_.data.append(value);
    current_.data.push_back('\n');
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) current_.id = value;
  } else if (field == "retry") {
    long retry = 0;
    // Only plain ASCII digits are accepted; a value too large for long makes from_chars fail, and
    // it is ignored too.
    bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), retry);
    if (digits && ec == std::errc() && end == value.data() + value.size()) current_.retry = retry;
  }
}

// The id persists into later events (it is the stream's last event id); a retry not yet reported
// waits for the next dispatched event.
void SseParser::dispatch() {
  if (!has_data_) {
    current_.event.clear();
    return;
  }
  // State is reset before the callback runs, so a callback that throws leaves the parser ready for
  // the next event.
  SseEvent event = std::move(current_);
  current_ = SseEvent{};
  current_.id = event.id;
  has_data_ = false;
  // Each data line added a trailing "\n" and only the last one is removed, so "data: a" then
  // "data: b" yields "a\nb".
  event.data.pop_back();
  on_event_(event);
}

}  // namespace corvantis::net
