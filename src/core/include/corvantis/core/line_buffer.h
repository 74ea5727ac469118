// Output that arrives in pieces (a child's standard output) taken back as lines: "\n" ends a line and
// a "\r" before it is dropped. With max_line > 0 a longer line comes out in pieces of at most max_line
// bytes, cut before a UTF-8 continuation byte where it can, whether or not its end has arrived yet (a
// line of exactly max_line bytes stays whole, also before a "\r\n"), so a line without end never fills
// memory. What comes out does not depend on how the input was split. One reader; not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::core {

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line = 0) : max_line_(max_line) {}

  void append(std::string_view bytes) { buffer_.append(bytes); }
  // Where readers append what they read (saves a copy); same as append().
  std::string& input() { return buffer_; }

  // The next whole line or piece; nullopt when none is complete yet.
  std::optional<std::string> next_line();
  // At the end of the input: the last line without a line ending, or nullopt when nothing is left.
  std::optional<std::string> finish();
  // Everything not returned yet, as it arrived; the buffer is empty afterwards.
  std::string take_rest();
  void clear();

  // True when the text returned last is a piece of a longer line and more of that line follows.
  bool line_continues() const { return line_continues_; }

 private:
  void compact();

  std::string buffer_;          // read and not yet returned, from start_
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;     // no line ending in buffer_ before this offset
  std::size_t max_line_ = 0;
  bool line_continues_ = false;
};

}  // namespace corvantis::core
