#include "corvantis/terminal/terminal_text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "corvantis/core/text.h"

namespace corvantis::terminal {
namespace {

// Length of the ASCII run at the start of `s`, eight bytes at a time.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Number of bytes at the end of `s` that begin a multi-byte character and could still be completed.
std::size_t incomplete_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto byte = static_cast<unsigned char>(s[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation: look further back
    std::size_t needed = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 && byte < 0xE0 ? 2 : 0;
    if (needed <= back) return 0;
    // Only a prefix that can still become well-formed is held back: complete it with the smallest
    // continuation bytes its lead allows and check.
    std::string completed(s.substr(n - back));
    if (back == 1) completed.push_back(byte == 0xE0 ? '\xA0' : byte == 0xF0 ? '\x90' : '\x80');
    completed.append(needed - completed.size(), '\x80');
    return core::is_valid_utf8(completed) ? back : 0;
  }
  return 0;
}

std::string decode_complete(std::string_view bytes) {
  std::size_t ascii = ascii_prefix(bytes);
  if (ascii == bytes.size() || core::is_valid_utf8(bytes.substr(ascii))) return std::string(bytes);
  return core::utf8_replace(bytes);
}

constexpr std::array<char, 256> escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscape = escape_table();

}  // namespace

std::string Utf8StreamDecoder::decode(std::string_view bytes) {
  std::string joined;
  if (!pending_.empty()) {
    joined = std::move(pending_) + std::string(bytes);
    pending_.clear();
    bytes = joined;
  }
  std::size_t tail = incomplete_tail(bytes);
  pending_.assign(bytes.substr(bytes.size() - tail));
  return decode_complete(bytes.substr(0, bytes.size() - tail));
}

std::string Utf8StreamDecoder::finish() {
  std::string rest = pending_.empty() ? std::string() : core::utf8_replace(pending_);
  pending_.clear();
  return rest;
}

std::size_t character_count(std::string_view text) {
  std::size_t continuation = 0;
  for (unsigned char c : text) continuation += (c & 0xC0) == 0x80;
  return text.size() - continuation;
}

std::size_t skip_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (;;) {
    // Continuation bytes belong to the character before them (and count as none, as above).
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    if (count == 0 || i == text.size()) return i;
    std::size_t ascii = ascii_prefix(text.substr(i, count));
    if (ascii == 0) ascii = 1;  // a lead byte; its continuation bytes follow
    i += ascii;
    count -= ascii;
  }
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char code = kEscape[static_cast<unsigned char>(text[i])];
    if (code == 0) continue;
    out.append(text, run, i - run);
    run = i + 1;
    out.push_back('\\');
    if (code != 'u') {
      out.push_back(code);
      continue;
    }
    auto c = static_cast<unsigned char>(text[i]);
    out.append("u00");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

std::string output_frame(std::string_view session_id, std::string_view chunk) {
  std::string frame;
  frame.reserve(chunk.size() + chunk.size() / 8 + session_id.size() + 48);
  frame.append(R"({"session_id":)");
  append_json_string(frame, session_id);
  frame.append(R"(,"type":"output","data":)");
  append_json_string(frame, chunk);
  frame.push_back('}');
  return frame;
}

bool merge_output_frames(std::string& queued, const std::string& incoming) {
  constexpr std::size_t kMaxMergedFrame = 1 << 20;
  constexpr std::string_view kData = R"(,"type":"output","data":")";
  constexpr std::string_view kEnd = R"("})";
  if (queued.size() + incoming.size() > kMaxMergedFrame || !queued.ends_with(kEnd)) return false;
  // The session id is a JSON string, so the first occurrence is the field separator.
  std::size_t data = incoming.find(kData);
  if (data == std::string::npos) return false;
  queued.resize(queued.size() - kEnd.size());
  queued.append(incoming, data + kData.size());
  return true;
}

}  // namespace corvantis::terminal
