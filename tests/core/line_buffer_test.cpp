/*
 * Checks LineBuffer, which splits appended bytes into lines. The same text fed whole or in 1, 2 or
 * 5 byte pieces must give the same lines. line_continues marks the pieces of a line cut at
 * max_line, and take_rest returns the bytes not yet taken.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "corvantis/core/line_buffer.h"

namespace corvantis::core {
namespace {

using Lines = std::vector<std::pair<std::string, bool>>;  // text, line_continues

// Feeds `text` in pieces of `step` bytes (0: whole), taking lines as they complete, then finishes.
Lines line_buffer_feed(const std::string& text, std::size_t max_line, std::size_t step) {
  LineBuffer buffer(max_line);
  Lines out;
  // A step of 0 means a single append of the whole text.
  const std::size_t n = step == 0 ? text.size() : step;
  for (std::size_t at = 0; at < text.size(); at += n) {
    buffer.append(std::string_view(text).substr(at, n));
    while (auto line = buffer.next_line()) out.emplace_back(*line, buffer.line_continues());
  }
  while (auto line = buffer.finish()) out.emplace_back(*line, buffer.line_continues());
  return out;
}

TEST(LineBufferTest, LinesAndPiecesWhateverTheSplit) {
  struct Case {
    std::string text;
    std::size_t max_line;
    Lines expected;
  };
  // abcdefgh with a limit of 3 gives abc and def marked as continuing and gh as the end. In the
  // fourth row, a cut after 3 bytes would split the two-byte character, so the first piece stops
  // at ab. Rows with max_line 0 are never split.
  const std::vector<Case> cases = {
      {"one\ntwo\r\n\nlast", 0, {{"one", false}, {"two", false}, {"", false}, {"last", false}}},
      {"abcdefgh\n", 3, {{"abc", true}, {"def", true}, {"gh", false}}},
      {"abc\r\n", 3, {{"abc", false}}},  // exactly max_line stays whole before "\r\n"
      {"ab\xc3\xa9z\n", 3, {{"ab", true}, {"\xc3\xa9z", false}}},  // never cut inside a character
      {"tail\r", 0, {{"tail", false}}},
      {"", 0, {}},
  };
  for (const Case& c : cases)
    for (std::size_t step : {0, 1, 2, 5}) EXPECT_EQ(line_buffer_feed(c.text, c.max_line, step), c.expected) << c.text << " step " << step;
}

TEST(LineBufferTest, TakeRestGivesWhatWasNotReturnedAsItArrived) {
  LineBuffer buffer;
  buffer.append("first\nsecond\r\nthi");
  EXPECT_EQ(buffer.next_line(), "first");
  EXPECT_EQ(buffer.take_rest(), "second\r\nthi");
  // take_rest emptied the buffer, so finish has no line left to give.
  EXPECT_EQ(buffer.finish(), std::nullopt);
}

}  // namespace
}  // namespace corvantis::core
