#include "corvantis/terminal/replay_buffer.h"

#include <string_view>

#include "corvantis/terminal/terminal_text.h"

namespace corvantis::terminal {

void ReplayBuffer::append(std::string chunk) {
  std::size_t characters = character_count(chunk);
  chunks_.push_back({std::move(chunk), characters});
  total_ += characters;
  trim();
}

void ReplayBuffer::trim() {
  while (total_ > limit_) {
    Chunk& oldest = chunks_.front();
    const std::size_t excess = total_ - limit_;
    if (oldest.characters <= excess) {
      total_ -= oldest.characters;
      chunks_.pop_front();
      front_skip_ = 0;
      continue;
    }
    // Cut by an offset, and give the bytes back only once they are the larger part of the chunk: a
    // one-character echo then never moves a whole chunk, and trimming moves fewer bytes than it drops.
    front_skip_ += skip_characters(std::string_view(oldest.text).substr(front_skip_), excess);
    oldest.characters -= excess;
    total_ -= excess;
    if (front_skip_ > oldest.text.size() / 2) {
      oldest.text.erase(0, front_skip_);
      front_skip_ = 0;
    }
  }
}

std::string ReplayBuffer::snapshot() const {
  if (chunks_.empty()) return {};
  std::size_t bytes = 0;
  for (const auto& chunk : chunks_) bytes += chunk.text.size();
  std::string joined;
  joined.reserve(bytes - front_skip_);
  joined.append(chunks_.front().text, front_skip_);
  for (auto it = chunks_.begin() + 1; it != chunks_.end(); ++it) joined += it->text;
  return joined;
}

}  // namespace corvantis::terminal
