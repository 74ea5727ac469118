// Output lines of the shell tools: a bounded window of the newest lines with a count of all of them,
// and the cutting of text into lines of bounded length. A LineWindow or LineSplitter belongs to one
// thread at a time (callers lock around a shared one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace corvantis::agent {

// The newest lines up to a count and a byte size (at least the newest line is always kept), and the
// number of lines ever pushed.
class LineWindow {
 public:
  LineWindow(std::size_t max_lines, std::size_t max_bytes);
  void push(std::string line);
  std::uint64_t total() const { return total_; }
  // The last `count` kept lines joined by line feeds; empty for 0 or below.
  std::string tail(long long count) const;
  // Every kept line, oldest first.
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t total_ = 0;
  std::size_t max_lines_;
  std::size_t max_bytes_;
};

// A window for a tail of `requested` lines (0 or below keeps none), within the shell tools' bounds.
LineWindow tail_window(long long requested);

// Cuts a byte stream fed in arbitrary pieces into lines at line feeds (the line feed dropped); a line
// longer than `max_line` bytes comes out in pieces of at most that size, cut before a UTF-8
// continuation byte where it can. Lines are handed over as read, undecoded.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  LineSplitter(std::size_t max_line, Sink sink);
  void feed(std::string_view bytes);
  // Hands over a last line without a line feed.
  void finish();

 private:
  std::size_t max_line_;
  Sink sink_;
  std::string pending_;
};

// The terminal's control sequences, bells and carriage returns removed, then trailing white space.
std::string clean_terminal_output(std::string_view output);

// True when the line holds nothing but white space.
bool is_blank(std::string_view line);

}  // namespace corvantis::agent
