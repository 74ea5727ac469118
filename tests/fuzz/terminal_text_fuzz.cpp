// The terminal's output path: pseudo-terminal bytes read in arbitrary pieces become UTF-8 text, are
// counted and cut in characters for the replay buffer, written into output frames, and frames of one
// session are joined while they wait to be sent.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "corvantis/terminal/terminal_text.h"
#include "fuzz_support.h"

namespace {

using namespace corvantis;
using core::Json;

bool at_boundary(std::string_view text, std::size_t offset) {
  return offset == text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

void check_frame(const std::string& frame, std::string_view session_id, std::string_view data) {
  Json parsed = core::parse_json_or_discarded(frame);
  fuzz::require(parsed.is_object() && parsed.size() == 3, "a frame is one JSON object of three fields");
  fuzz::require(parsed["session_id"] == session_id, "the frame gives back the session id");
  fuzz::require(parsed["type"] == "output", "the frame is output");
  fuzz::require(parsed["data"] == data, "the frame gives back the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string raw_id = input.ConsumeRandomLengthString(24);
  std::vector<std::size_t> pieces;
  for (std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 24); count > 0; --count)
    pieces.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 16));
  const std::size_t skip = input.ConsumeIntegralInRange<std::size_t>(0, 4096);
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  // Whole, then in pieces (the rest in one last piece).
  terminal::Utf8StreamDecoder whole_decoder;
  const std::string whole = whole_decoder.decode(bytes) + whole_decoder.finish();
  fuzz::require(core::is_valid_utf8(whole), "decoded text is UTF-8");
  if (core::is_valid_utf8(bytes)) fuzz::require(whole == bytes, "well-formed text passes unchanged");

  terminal::Utf8StreamDecoder decoder;
  std::string joined;
  std::vector<std::string> outputs;
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    outputs.push_back(decoder.decode(std::string_view(bytes).substr(at, n)));
    at += n;
  }
  outputs.push_back(decoder.decode(std::string_view(bytes).substr(at)));
  outputs.push_back(decoder.finish());
  for (const std::string& out : outputs) {
    fuzz::require(core::is_valid_utf8(out), "every piece of decoded text is UTF-8");
    joined += out;
  }
  fuzz::require(joined == whole, "decoding in pieces gives the text of decoding it whole");

  // Counting and cutting in characters.
  const std::size_t characters = terminal::character_count(whole);
  fuzz::require(characters == core::utf8_length(whole), "the character count agrees with the UTF-8 length");
  const std::size_t cut = terminal::skip_characters(whole, skip);
  fuzz::require(cut <= whole.size() && at_boundary(whole, cut), "a skip ends at a character boundary");
  fuzz::require(terminal::character_count(std::string_view(whole).substr(0, cut)) == std::min(skip, characters),
                "a skip passes exactly the characters asked for");
  fuzz::require(skip < characters || cut == whole.size(), "skipping past the end gives the whole text");

  // Frames: one per piece, all joined as the send queue joins them.
  const std::string session_id = core::utf8_replace(raw_id);
  std::string literal;
  terminal::append_json_string(literal, whole);
  fuzz::require(core::parse_json_or_discarded(literal) == whole, "the JSON string literal gives back the text");
  std::string queued = terminal::output_frame(session_id, outputs.front());
  check_frame(queued, session_id, outputs.front());
  for (std::size_t i = 1; i < outputs.size(); ++i) {
    const std::string incoming = terminal::output_frame(session_id, outputs[i]);
    check_frame(incoming, session_id, outputs[i]);
    // Frames this small are always joined (the bound is a megabyte).
    fuzz::require(terminal::merge_output_frames(queued, incoming), "small frames of one session are joined");
  }
  check_frame(queued, session_id, joined);
  return 0;
}
