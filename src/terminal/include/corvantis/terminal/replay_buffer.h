// The recent output of a terminal, kept for a client that attaches late: whole chunks as they were
// read, oldest first, trimmed at the front chunk by chunk once their total passes the limit (in
// characters). The newest chunk is always kept, so the total exceeds the limit by less than one
// chunk, and a snapshot may begin in the middle of a line or an escape sequence.
//
// Not thread-safe: the owning session guards it with its replay lock.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace corvantis::terminal {

constexpr std::size_t kReplayBufferLimit = 65536;  // characters of decoded text

class ReplayBuffer {
 public:
  explicit ReplayBuffer(std::size_t limit = kReplayBufferLimit) : limit_(limit) {}

  void append(std::string chunk);
  // Every chunk held, joined in order; empty when nothing was produced.
  std::string snapshot() const;
  std::size_t chunk_count() const { return chunks_.size(); }
  std::size_t total_characters() const { return total_; }

 private:
  struct Chunk {
    std::string text;
    std::size_t characters;
  };
  std::size_t limit_;
  std::deque<Chunk> chunks_;
  std::size_t total_ = 0;
};

}  // namespace corvantis::terminal
