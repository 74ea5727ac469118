/*
 * Hands out lines by moving start_ through one growing string; compact() erases the consumed
 * prefix once it is at least half the buffer. scanned_ records how far the newline search has
 * already looked, so repeated calls on a partial line never rescan it.
 */
#include "corvantis/core/line_buffer.h"

#include "corvantis/core/utf8_cut.h"

namespace corvantis::core {

namespace {

void line_buffer_strip_cr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

void LineBuffer::compact() {
  if (start_ * 2 < buffer_.size()) return;
  buffer_.erase(0, start_);
  scanned_ -= start_;
  start_ = 0;
}

std::optional<std::string> LineBuffer::next_line() {
  const auto end = buffer_.find('\n', scanned_);
  std::size_t length = (end == std::string::npos ? buffer_.size() : end) - start_;
  // A "\r" before the "\n", or last of what has arrived (its "\n" may be next), is not counted: the
  // line's length must not depend on where the input was split.
  const std::size_t last = end == std::string::npos ? buffer_.size() : end;
  if (length > 0 && buffer_[last - 1] == '\r') --length;
  // The \r has already been left out of the length, so a line is cut only when its text alone
  // exceeds max_line. With max_line 4 and "abcd\r\n", length is 4 and the whole line "abcd" is
  // returned.
  if (max_line_ > 0 && length > max_line_) {
    const std::size_t cut = start_ + utf8_cut(std::string_view(buffer_).substr(start_), max_line_);
    std::string piece = buffer_.substr(start_, cut - start_);
    line_continues_ = true;
    start_ = cut;
    scanned_ = end == std::string::npos ? buffer_.size() : cut;
    compact();
    return piece;
  }
  if (end != std::string::npos) {
    std::string line = buffer_.substr(start_, end - start_);
    line_buffer_strip_cr(line);
    line_continues_ = false;
    start_ = scanned_ = end + 1;
    compact();
    return line;
  }
  scanned_ = buffer_.size();
  return std::nullopt;
}

std::optional<std::string> LineBuffer::finish() {
  if (auto line = next_line()) return line;
  if (start_ == buffer_.size()) return std::nullopt;
  std::string line = take_rest();
  line_buffer_strip_cr(line);
  line_continues_ = false;
  return line;
}

std::string LineBuffer::take_rest() {
  std::string rest = buffer_.substr(start_);
  clear();
  return rest;
}

void LineBuffer::clear() {
  buffer_.clear();
  start_ = scanned_ = 0;
}

}  // namespace corvantis::core
