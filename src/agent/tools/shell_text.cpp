/*
 * Keeps the newest lines of a shell command's output within a line count and a byte size while
 * counting every line, and cuts a raw byte stream fed in pieces into bounded lines handed to a
 * sink. tail_window sizes a LineWindow within the shell tools' limits, and the last two functions
 * tidy terminal text and test lines for white space.
 */
#include "shell_text.h"

#include <algorithm>

#include "corvantis/agent/tools/shell_tools.h"
#include "corvantis/core/utf8_cut.h"
#include "corvantis/terminal/sync_command.h"

namespace corvantis::agent {

LineWindow::LineWindow(std::size_t max_lines, std::size_t max_bytes) : max_lines_(max_lines), max_bytes_(max_bytes) {}

void LineWindow::push(std::string line) {
  // The total counts every pushed line, including those of a window that keeps none.
  ++total_;
  if (max_lines_ == 0) return;
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  // Evicts oldest first: with max 3 lines and 10 bytes, pushing "aaaa", "bbbb", "cccc" reaches 12
  // bytes and drops "aaaa"; a lone 20-byte line stays.
  while (lines_.size() > max_lines_ || (bytes_ > max_bytes_ && lines_.size() > 1)) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
}

std::string LineWindow::tail(long long count) const {
  if (count <= 0) return "";
  // count is positive here, so the unsigned clamp is exact: with lines a, b, c, tail(5) gives
  // "a\nb\nc".
  const auto n = static_cast<std::ptrdiff_t>(std::min<unsigned long long>(count, lines_.size()));
  const auto first = lines_.end() - n;
  std::string out;
  for (auto it = first; it != lines_.end(); ++it) {
    if (it != first) out += '\n';
    out += *it;
  }
  return out;
}

LineWindow tail_window(long long requested) {
  // A request of 0 or less gives a window with max_lines 0, which only counts lines.
  const std::size_t lines = requested <= 0 ? 0 : std::min<unsigned long long>(requested, kShellWindowLines);
  return LineWindow(lines, kShellWindowBytes);
}

LineSplitter::LineSplitter(std::size_t max_line, Sink sink) : max_line_(max_line), sink_(std::move(sink)) {}

// pending_ never holds more than max_line_ bytes between calls.
void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    // pending_ holds at most max_line_ bytes here, so room is at least 1.
    const std::size_t room = max_line_ + 1 - pending_.size();
    if (part.size() >= room) {
      // Only once more than a piece is held, so a line of exactly max_line bytes stays whole.
      pending_.append(part.substr(0, room));
      // With max_line 4, "abcdefg\n" takes "abcde", sends "abcd" and keeps "e"; the next pass
      // sends "efg".
      const std::size_t cut = core::utf8_cut(pending_, max_line_);
      sink_(std::string_view(pending_).substr(0, cut));
      pending_.erase(0, cut);
      bytes.remove_prefix(room);
      continue;
    }
    pending_.append(part);
    // Without a line feed the text waits in pending_ for the next feed or finish.
    if (end == std::string_view::npos) return;
    sink_(pending_);
    pending_.clear();
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::finish() {
  // A stream that ends in a line feed leaves nothing here, so no empty last line is sent.
  if (pending_.empty()) return;
  sink_(pending_);
  pending_.clear();
}

std::string clean_terminal_output(std::string_view output) {
  std::string text = terminal::strip_control(output);
  // For all-white text, find_last_not_of gives npos, npos + 1 wraps to 0, and everything is
  // erased.
  text.erase(text.find_last_not_of(" \t\n\v\f") + 1);
  return text;
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\v\f") == std::string_view::npos; }

}  // namespace corvantis::agent
