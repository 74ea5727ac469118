// The output path's building blocks: decoding reads into text, the replay buffer, the capture of an
// execution with its marker watch, and the JSON frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The newest `count` characters of `text`, found from the end.
std::string newest_characters(const std::string& text, std::size_t count) {
  std::size_t at = text.size();
  while (at > 0 && count > 0) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) --count;
  }
  return text.substr(at);
}

TEST(ReplayBuffer, KeepsExactlyTheNewestCharacters) {
  const std::string euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80", e_acute = "\xC3\xA9";
  struct Case {
    std::string name;
    std::size_t limit;
    std::vector<std::string> chunks;
  };
  std::vector<Case> cases = {
      {"nothing yet", kReplayBufferLimit, {}},
      {"under the limit", 10, {"abc", euro + euro, emoji}},
      {"exactly the limit", 10, {euro + euro + euro, "1234567"}},
      {"one chunk over the limit", 10, {std::string(50, 'x') + euro}},
      {"cut inside the oldest chunk, between multi-byte characters", 5, {euro + "a" + emoji + "b" + euro, "xy"}},
      {"cut right after a four-byte character", 4, {emoji + emoji + "ab", "cd"}},
  };
  // 80 KB in reads of up to 64 KiB: the oldest read is the large one.
  cases.push_back({"a large oldest read", kReplayBufferLimit, {std::string(65536, 'o'), std::string(14464, 'n')}});
  Case many{"70 reads of 1000 characters", kReplayBufferLimit, {}};
  for (int i = 0; i < 70; ++i) many.chunks.push_back(std::string(998, 'a' + i % 26) + e_acute + "\n");
  cases.push_back(many);

  for (const auto& c : cases) {
    ReplayBuffer buffer(c.limit);
    std::string all;
    for (const auto& chunk : c.chunks) {
      buffer.append(chunk);
      all += chunk;
    }
    std::string expected = newest_characters(all, c.limit);
    std::string snapshot = buffer.snapshot();
    EXPECT_EQ(snapshot.size(), expected.size()) << c.name;
    EXPECT_TRUE(snapshot == expected) << c.name;
    EXPECT_EQ(buffer.total_characters(), character_count(expected)) << c.name;
  }
}

// Keystroke echoes into a full buffer: every step keeps the newest characters, whether the oldest
// chunk is cut further or given up.
TEST(ReplayBuffer, SmallAppendsToAFullBufferTrimTheOldestChunkStepByStep) {
  const std::string e_acute = "\xC3\xA9";
  ReplayBuffer buffer(100);
  std::string all;
  std::string first;
  for (int i = 0; i < 60; ++i) first += "a" + e_acute;
  buffer.append(first);
  all += first;
  for (int i = 0; i < 150; ++i) {
    std::string echo = i % 3 == 0 ? e_acute : std::string(1, static_cast<char>('k' + i % 5));
    buffer.append(echo);
    all += echo;
    ASSERT_EQ(buffer.snapshot(), newest_characters(all, 100)) << "after echo " << i;
    ASSERT_EQ(buffer.total_characters(), 100u);
  }
  EXPECT_EQ(buffer.chunk_count(), 100u);  // the first chunk is gone, each echo is one chunk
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
