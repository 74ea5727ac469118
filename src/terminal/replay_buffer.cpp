#include "corvantis/terminal/replay_buffer.h"

#include "corvantis/terminal/terminal_text.h"

namespace corvantis::terminal {

void ReplayBuffer::append(std::string chunk) {
  std::size_t characters = character_count(chunk);
  chunks_.push_back({std::move(chunk), characters});
  total_ += characters;
  while (total_ > limit_ && chunks_.size() > 1) {
    total_ -= chunks_.front().characters;
    chunks_.pop_front();
  }
}

std::string ReplayBuffer::snapshot() const {
  std::size_t bytes = 0;
  for (const auto& chunk : chunks_) bytes += chunk.text.size();
  std::string joined;
  joined.reserve(bytes);
  for (const auto& chunk : chunks_) joined += chunk.text;
  return joined;
}

}  // namespace corvantis::terminal
