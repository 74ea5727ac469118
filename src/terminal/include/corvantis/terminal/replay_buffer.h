// The recent output of a terminal, kept for a client that attaches late: the newest `limit`
// characters, as the chunks they were read in, oldest first. Once the total passes the limit, the
// oldest chunks are dropped and the oldest one kept is cut at a character boundary, so a snapshot
// holds exactly the newest `limit` characters (or everything, while there is less) and may begin in
// the middle of a line or an escape sequence, never inside a UTF-8 sequence.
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

  // REQUIRES: `chunk` is well-formed UTF-8.
  void append(std::string chunk);
  // The characters held, joined in order; empty when nothing was produced.
  std::string snapshot() const;
  std::size_t chunk_count() const { return chunks_.size(); }
  std::size_t total_characters() const { return total_; }

 private:
  struct Chunk {
    std::string text;
    std::size_t characters;  // held, that is after front_skip_ for the oldest chunk
  };
  void trim();

  std::size_t limit_;
  std::deque<Chunk> chunks_;
  std::size_t front_skip_ = 0;  // bytes of the oldest chunk already cut off
  std::size_t total_ = 0;
};

}  // namespace corvantis::terminal
