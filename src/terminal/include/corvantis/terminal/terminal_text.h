// Text handling on the output path of a terminal: bytes from the pseudo-terminal become UTF-8 text,
// counted in characters for the replay buffer and written into JSON frames. Tuned for long runs of
// ASCII. Pure functions are safe from any thread; a Utf8StreamDecoder belongs to one reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantis::terminal {

// Decodes a byte stream read in arbitrary pieces. A multi-byte character cut by the end of one
// piece is held back and completed by the next, so a split character never turns into U+FFFD;
// ill-formed bytes do become U+FFFD.
class Utf8StreamDecoder {
 public:
  // The text of `bytes` (after what was held back), minus an incomplete character at its end.
  std::string decode(std::string_view bytes);
  // What is still held back, as U+FFFD (at the end of the stream); empty when nothing is.
  std::string finish();

 private:
  std::string pending_;
};

// Number of characters (code points) of well-formed UTF-8.
std::size_t character_count(std::string_view text);
// Byte offset in well-formed UTF-8 `text` just after its first `count` characters, or its size when
// it holds fewer; always at a character boundary.
std::size_t skip_characters(std::string_view text, std::size_t count);

// Appends `text` (well-formed UTF-8) as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

// {"session_id":<id>,"type":"output","data":<chunk>} as one JSON text.
std::string output_frame(std::string_view session_id, std::string_view chunk);
// Joins two output frames of one session (both from output_frame) into `queued`, unless the result
// would pass a size that still goes out promptly; see WebSocketConnection::FrameMerge.
bool merge_output_frames(std::string& queued, const std::string& incoming);

}  // namespace corvantis::terminal
