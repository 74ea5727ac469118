// The output path's building blocks: decoding reads into text, the replay buffer, the capture of an
// execution with its marker watch, and the JSON frames.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvantis/terminal/command_capture.h"
#include "corvantis/terminal/replay_buffer.h"
#include "corvantis/terminal/terminal_text.h"

namespace corvantis::terminal {
namespace {

TEST(Utf8StreamDecoder, ACharacterSplitAcrossReadsIsJoined) {
  const std::string euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
  const std::string text = "a" + euro + "b" + emoji + "c";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8StreamDecoder decoder;
    std::string out = decoder.decode(text.substr(0, cut));
    out += decoder.decode(text.substr(cut));
    out += decoder.finish();
    EXPECT_EQ(out, text) << "cut at " << cut;
  }
}

TEST(Utf8StreamDecoder, IllFormedBytesBecomeReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  Utf8StreamDecoder decoder;
  EXPECT_EQ(decoder.decode("a\xFF" "b"), "a" + replacement + "b");
  EXPECT_EQ(decoder.decode("\xF0\x80" "x"), replacement + replacement + "x");  // overlong start, not held back
  EXPECT_EQ(decoder.decode("end\xE2\x82"), "end");                           // held back ...
  EXPECT_EQ(decoder.finish(), replacement);                                  // ... and given up at the end
  EXPECT_EQ(decoder.decode("\x80" "z"), replacement + "z");
}

TEST(TerminalText, CharacterCount) {
  EXPECT_EQ(character_count(""), 0u);
  EXPECT_EQ(character_count("abc"), 3u);
  EXPECT_EQ(character_count("\xE2\x82\xAC\xF0\x9F\x98\x80x"), 3u);
}

TEST(TerminalText, OutputFrameIsTheMessageAsJson) {
  std::string chunk = "line\r\n\t\"quoted\" back\\slash \x1b[31mred\x1b[0m \x01\x7f caf\xC3\xA9 \xF0\x9F\x98\x80";
  std::string frame = output_frame("id-1", chunk);
  auto parsed = nlohmann::ordered_json::parse(frame);
  EXPECT_EQ(parsed, (nlohmann::ordered_json{{"session_id", "id-1"}, {"type", "output"}, {"data", chunk}}));
  EXPECT_EQ(frame.find('\x1b'), std::string::npos);  // control characters are escaped
  EXPECT_NE(frame.find("caf\xC3\xA9"), std::string::npos);  // non-ASCII text is kept as UTF-8
}

TEST(TerminalText, JoinedOutputFramesCarryBothChunksInOrder) {
  // Session ids that contain the field names themselves must not confuse the join.
  for (std::string id : {"id-1", R"(x","type":"output","data":")", "\"\\"}) {
    std::string first = "one \"q\" \x1b[0m", second = "two\r\n caf\xC3\xA9";
    std::string queued = output_frame(id, first);
    ASSERT_TRUE(merge_output_frames(queued, output_frame(id, second)));
    EXPECT_EQ(nlohmann::ordered_json::parse(queued),
              (nlohmann::ordered_json{{"session_id", id}, {"type", "output"}, {"data", first + second}}));
  }
  // A joined frame stays small enough to go out promptly.
  std::string queued = output_frame("id", std::string(700 * 1024, 'a'));
  std::string before = queued;
  EXPECT_FALSE(merge_output_frames(queued, output_frame("id", std::string(400 * 1024, 'b'))));
  EXPECT_EQ(queued, before);
}

TEST(ReplayBuffer, KeepsTheNewestWholeChunks) {
  ReplayBuffer buffer;
  EXPECT_EQ(buffer.snapshot(), "");
  for (int i = 0; i < 70; ++i) buffer.append(std::string(999, 'a' + i % 26) + "\n");
  EXPECT_EQ(buffer.chunk_count(), 65u);
  EXPECT_EQ(buffer.total_characters(), 65000u);
  std::string snapshot = buffer.snapshot();
  EXPECT_EQ(snapshot.size(), 65000u);
  EXPECT_EQ(snapshot.front(), 'a' + 5);  // chunks 0-4 were trimmed
}

TEST(ReplayBuffer, CountsCharactersAndAlwaysKeepsTheNewestChunk) {
  ReplayBuffer buffer(10);
  buffer.append("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");  // 3 characters, 9 bytes
  buffer.append("1234567");                                // 10 characters in all: nothing trimmed
  EXPECT_EQ(buffer.chunk_count(), 2u);
  buffer.append(std::string(50, 'x'));  // larger than the limit on its own
  EXPECT_EQ(buffer.chunk_count(), 1u);
  EXPECT_EQ(buffer.snapshot(), std::string(50, 'x'));
}

constexpr const char* kSentinel = "__CV_DONE_00112233aabbccdd__";

TEST(CommandCapture, MarkerCompleteOnlyAtTheEndOfItsLine) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<bool> seen_after_each;
  };
  const std::string s = kSentinel;
  const Case cases[] = {
      {{"out\r\n" + s + ":0:/tmp\r\n"}, {true}},
      {{"out\r\n" + s.substr(0, 9), s.substr(9) + ":1", "2:/ho", "me/u\r", "\n"}, {false, false, false, true, true}},
      {{"$ echo \"" + s + ":$__cv_rc:$(pwd)\"\r\n", s + ":0\r\n"}, {false, true}},  // the echo never counts
      {{s + ":", "-", "3", "\n"}, {false, false, false, true}},
      {{s + ":-x\r\n" + s + ":\r\n"}, {false}},
      {{"__CV_DONE_ffffffffffffffff__:0:/x\r\n"}, {false}},
  };
  for (const auto& c : cases) {
    CommandCapture capture;
    capture.reset(kSentinel);
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(capture.append(c.chunks[i]), c.seen_after_each[i]) << c.chunks[0] << " chunk " << i;
  }
}

TEST(CommandCapture, FloodKeepsHeadAndTailWithANote) {
  CommandCapture capture(4096, 1024);
  capture.reset(kSentinel);
  std::string head(1024, 'h');
  capture.append(head);
  for (int i = 0; i < 1000; ++i) capture.append(std::string(100, 'm'));
  capture.append("tail\r\n" + std::string(kSentinel) + ":0:/x\r\n");
  EXPECT_TRUE(capture.marker_seen());
  std::string text = capture.text();
  EXPECT_LE(text.size(), 4096u + 64u);
  EXPECT_EQ(text.substr(0, 1024), head);
  EXPECT_NE(text.find(" bytes of output omitted ...]"), std::string::npos);
  EXPECT_NE(text.find("tail\r\n" + std::string(kSentinel)), std::string::npos);
  capture.reset("__CV_DONE_x__");
  EXPECT_TRUE(capture.empty());
  EXPECT_FALSE(capture.marker_seen());
}

}  // namespace
}  // namespace corvantis::terminal
