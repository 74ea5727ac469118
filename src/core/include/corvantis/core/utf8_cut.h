// Cutting UTF-8 text into pieces of bounded size without splitting a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvantis::core {

// Where the first piece of `text` ends when pieces hold at most `limit` bytes: `limit`, moved back over
// at most three continuation bytes so that no character is split, and never back to 0 (a piece is
// never empty). REQUIRES: limit >= 1 and text.size() > limit.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

}  // namespace corvantis::core
