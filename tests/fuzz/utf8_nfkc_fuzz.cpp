// UTF-8 decoding, cutting and NFKC of core, and the upload file-name sanitiser built on NFKC, on any
// bytes. Decoders give UTF-8; cuts never split a character and keep to their bound; NFKC is stable
// under a second pass; a sanitised name is one safe, bounded, non-empty file name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvantis/core/text.h"
#include "corvantis/core/utf8_cut.h"
#include "corvantis/orchestrator/upload_store.h"
#include "fuzz_support.h"

namespace {

using namespace corvantis;

// A continuation byte has the top bits 10. For example, 0xA9 & 0xC0 == 0x80, while the lead byte
// 0xC3 gives 0xC0.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void check_decoding(std::string_view bytes) {
  const bool valid = core::is_valid_utf8(bytes);
  fuzz::require(core::utf8_strict(bytes).has_value() == valid, "strict decoding refuses exactly ill-formed text");
  const std::string replaced = core::utf8_replace(bytes);
  fuzz::require(core::is_valid_utf8(replaced), "replacing decoding gives UTF-8");
  if (valid) fuzz::require(replaced == bytes, "well-formed text is kept as it is");
  if (valid) {
    // In well-formed text each character has exactly one non-continuation byte. For example, "é"
    // is C3 A9, so it counts as one character.
    std::size_t leads = 0;
    for (char c : bytes) leads += !continuation(c);
    fuzz::require(core::utf8_length(bytes) == leads, "the length counts characters");
  }
}

// `count` comes from the first input byte, so it is 0 to 255.
void check_cuts(std::string_view bytes, std::size_t count) {
  const std::string prefix = core::utf8_prefix(bytes, count);
  fuzz::require(bytes.starts_with(prefix), "a prefix is a prefix");
  const std::size_t length = core::utf8_length(bytes);
  // A prefix asks for up to `count` characters. For example, count 5 on three-character text must
  // give all 3.
  fuzz::require(core::utf8_length(prefix) == std::min(count, length), "a prefix holds the characters asked for");
  if (core::is_valid_utf8(bytes)) fuzz::require(core::is_valid_utf8(prefix), "a prefix of UTF-8 is UTF-8");

  // `limit` is at least 1. The cut is checked only when the text is longer than `limit`.
  const std::size_t limit = count + 1;
  if (bytes.size() <= limit) return;  // outside utf8_cut's precondition
  const std::size_t cut = core::utf8_cut(bytes, limit);
  fuzz::require(cut >= 1 && cut <= limit, "a cut keeps to its bound and is never empty");
  // A UTF-8 character is at most four bytes, so a cut never moves back more than three.
  fuzz::require(cut + 3 >= limit, "a cut moves back over at most three bytes");
  if (core::is_valid_utf8(bytes)) {
    // The walk goes back from the byte at index `limit` to its lead byte. For "a" C3 A9 "b" with
    // limit 2, byte 2 is A9, so start is 1 and the cut keeps "a". If the walk reaches 0, the
    // expected cut is 1 so that it is not empty.
    std::size_t start = limit;  // the start of the character holding byte `limit`
    while (start > 0 && continuation(bytes[start])) --start;
    fuzz::require(cut == (start >= 1 ? start : 1), "a cut ends before the character it would split");
  }
}

// Applying NFKC twice must give the same result as applying it once. Lower-casing is only required
// to keep well-formed input well formed.
void check_nfkc(std::string_view bytes) {
  const std::string once = core::nfkc(bytes);
  fuzz::require(core::is_valid_utf8(once), "NFKC gives UTF-8");
  fuzz::require(core::nfkc(once) == once, "NFKC is stable under a second pass");
  const std::string lower = core::unicode_lower(bytes);
  if (core::is_valid_utf8(bytes)) fuzz::require(core::is_valid_utf8(lower), "lower-casing UTF-8 gives UTF-8");
}

// The name must be non-empty, within the length limit, and made only of [A-Za-z0-9._-]. It must
// not start or end with '.' or '_', and sanitising it again must change nothing.
void check_file_name(std::string_view bytes) {
  const std::string name = orchestrator::sanitize_filename(bytes);
  fuzz::require(!name.empty(), "a stored name is never empty");
  fuzz::require(name.size() <= orchestrator::kMaxAttachmentNameChars, "a stored name keeps to its length");
  for (char c : name)
    fuzz::require((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                      c == '-',
                  "a stored name holds only letters, digits, '.', '_' and '-'");
  fuzz::require(name != "." && name != "..", "a stored name is no directory reference");
  fuzz::require(name.front() != '.' && name.front() != '_', "a stored name does not start with '.' or '_'");
  fuzz::require(name.back() != '.' && name.back() != '_', "a stored name does not end with '.' or '_'");
  fuzz::require(orchestrator::sanitize_filename(name) == name, "a stored name is its own sanitised form");
}

}  // namespace

// The first byte sets the cut count and the remaining bytes are the text under test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t count = input.ConsumeIntegral<std::uint8_t>();
  const std::string bytes = input.ConsumeRemainingBytesAsString();
  check_decoding(bytes);
  check_cuts(bytes, count);
  // A `runtime_error` from NFKC or the sanitiser is printed, then turned into a fuzz failure.
  try {
    check_nfkc(bytes);
    check_file_name(bytes);
  } catch (const std::runtime_error& error) {
    // utf8proc refusing is reported as such; it must not happen for text this short.
    std::fprintf(stderr, "%s\n", error.what());
    fuzz::require(false, "NFKC handles any text");
  }
  return 0;
}
