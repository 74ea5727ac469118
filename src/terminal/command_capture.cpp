/*
 * Collects a terminal's output for one execution and finds a sentinel-led result marker
 * incrementally. append adds a chunk, scan resumes at scan_from_ and classifies each sentinel hit
 * with marker_at, and drop_middle erases a middle stretch once data_ passes limit_. drop_middle
 * keeps scan_from_, cut_at_ and omitted_ consistent with the erased bytes, and text() puts the
 * omission note back at cut_at_.
 */
#include "corvantis/terminal/command_capture.h"

#include <algorithm>

namespace corvantis::terminal {
namespace {

bool is_line_end(char c) { return c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

CommandCapture::CommandCapture(std::size_t limit, std::size_t head) : limit_(limit), head_(head) {}

void CommandCapture::reset(std::string sentinel) {
  sentinel_ = std::move(sentinel);
  data_.clear();
  scan_from_ = cut_at_ = omitted_ = 0;
  found_ = false;
}

bool CommandCapture::append(std::string_view chunk) {
  data_.append(chunk);
  if (!found_ && !sentinel_.empty()) scan();
  if (data_.size() > limit_) drop_middle();
  return found_;
}

CommandCapture::Marker CommandCapture::marker_at(std::size_t pos) const {
  const std::size_t n = data_.size();
  // Expects ":", an optional "-" and digits, then a non-":" byte (Complete) or ":" and a directory
  // up to CR or LF. Running out of data anywhere gives Incomplete: "S:0\n" is Complete, "S:0:/tmp"
  // waits for its line end, and "S:x" is Absent.
  std::size_t i = pos + sentinel_.size();
  if (i >= n) return Marker::Incomplete;
  if (data_[i++] != ':') return Marker::Absent;
  if (i < n && data_[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < n && is_digit(data_[i])) ++i;
  if (i == n) return Marker::Incomplete;
  if (i == digits) return Marker::Absent;
  if (data_[i] != ':') return Marker::Complete;
  while (++i < n)
    if (is_line_end(data_[i])) return Marker::Complete;
  return Marker::Incomplete;
}

void CommandCapture::scan() {
  for (;;) {
    std::size_t pos = data_.find(sentinel_, scan_from_);
    if (pos == std::string::npos) {
      // A sentinel may begin in the last bytes and end in the next chunk.
      if (data_.size() >= sentinel_.size()) scan_from_ = std::max(scan_from_, data_.size() - sentinel_.size() + 1);
      return;
    }
    switch (marker_at(pos)) {
      case Marker::Complete:
        found_ = true;
        return;
      case Marker::Incomplete:
        // Keeps the partial marker's start so the next append parses it again whole.
        scan_from_ = pos;
        return;
      case Marker::Absent:
        scan_from_ = pos + 1;
        break;
    }
  }
}

void CommandCapture::drop_middle() {
  // Later drops widen the first gap instead of opening another. With limit 8 MiB, head 1 MiB and
  // size 8 MiB+1, bytes [1 MiB, 4 MiB+1) are erased, leaving 5 MiB.
  std::size_t from = cut_at_ ? cut_at_ : head_;
  std::size_t to = data_.size() - limit_ / 2;
  while (from < data_.size() && is_continuation(data_[from])) ++from;
  while (to < data_.size() && is_continuation(data_[to])) ++to;
  if (to <= from) return;
  data_.erase(from, to - from);
  cut_at_ = from;
  omitted_ += to - from;
  // A scan position beyond the erased range shifts down; one inside it restarts at the cut.
  if (scan_from_ >= to)
    scan_from_ -= to - from;
  else if (scan_from_ > from)
    scan_from_ = from;
}

std::string CommandCapture::text() const {
  if (omitted_ == 0) return data_;
  std::string note = "\n[... " + std::to_string(omitted_) + " bytes of output omitted ...]\n";
  std::string out;
  out.reserve(data_.size() + note.size());
  out.append(data_, 0, cut_at_);
  out.append(note);
  out.append(data_, cut_at_, std::string::npos);
  return out;
}

}  // namespace corvantis::terminal
