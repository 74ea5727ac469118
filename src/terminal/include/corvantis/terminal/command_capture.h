// What the terminal printed during one synchronous execution, and the watch for its result marker:
// the sentinel, ":", an exit code and optionally ":" and a directory, up to the end of the line. The
// marker counts only once its line has ended, so a directory cut by a read boundary is never taken
// for the whole. Each append scans only the new text (and a marker begun earlier), so a command that
// floods output costs linear time; the capture keeps its first MiB and its newest output up to
// `limit` bytes, with a note where the middle was left out.
//
// Not thread-safe: the owning session guards it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantis::terminal {

constexpr std::size_t kCaptureLimit = 8u << 20;
constexpr std::size_t kCaptureHead = 1u << 20;

class CommandCapture {
 public:
  explicit CommandCapture(std::size_t limit = kCaptureLimit, std::size_t head = kCaptureHead);

  // Starts a new capture watching for `sentinel`.
  void reset(std::string sentinel);
  // Appends output; true once the result marker is complete.
  bool append(std::string_view chunk);
  bool marker_seen() const { return found_; }
  bool empty() const { return data_.empty(); }
  // Everything captured, as received; with a line noting the omitted bytes where the middle of a
  // very long capture was dropped.
  std::string text() const;

 private:
  enum class Marker { Complete, Incomplete, Absent };
  Marker marker_at(std::size_t pos) const;
  void scan();
  void drop_middle();

  const std::size_t limit_;
  const std::size_t head_;
  std::string sentinel_;
  std::string data_;
  std::size_t scan_from_ = 0;
  std::size_t cut_at_ = 0;    // where omitted bytes were, once any were
  std::size_t omitted_ = 0;
  bool found_ = false;
};

}  // namespace corvantis::terminal
