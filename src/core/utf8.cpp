/*
 * Validates, repairs, measures and truncates UTF-8 by hand, and lower-cases and NFKC-normalises it
 * through utf8proc. sequence_length is the shared step. Validation stops at its first negative
 * result, and utf8_replace turns each ill-formed maximal subpart into one U+FFFD. utf8_length and
 * utf8_prefix count each ill-formed byte as one character. nfkc repairs its input before utf8proc
 * sees it. unicode_lower first decodes into a list of code points so the sigma rule can look at
 * neighbours, and it copies undecodable bytes through unchanged.
 */
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <utf8proc.h>

#include "corvantis/core/text.h"

namespace corvantis::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence starting at `pos`, or, when it is ill-formed, the negated length
// of its maximal subpart (the longest prefix that could still have begun a well-formed sequence,
// at least one byte). Follows the table of well-formed byte sequences of the Unicode standard.
int sequence_length(std::string_view s, std::size_t pos) {
  // Bytes are read unsigned so the comparisons below work where char is signed.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t lead = byte(pos);
  if (lead < 0x80) return 1;
  int need;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  // Lead bytes outside these three ranges, including a stray continuation byte, fall to the final
  // branch and give -1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlongs
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // no overlongs
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // A sequence cut off by the end of input is ill-formed; for example "\xE2\x82" at the end
    // gives -2, so both bytes become one replacement.
    if (pos + i >= s.size()) return -i;
    std::uint8_t b = byte(pos + i);
    // Only the second byte has a lead-specific range; later bytes may be any continuation byte.
    bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -i;
  }
  return need + 1;
}

}  // namespace

// Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    int n = sequence_length(bytes, pos);
    if (n < 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> utf8_strict(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::string utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // For example "a\xFFb" becomes "a", U+FFFD, "b": 0xFF gives -1, so one byte is skipped.
  for (std::size_t pos = 0; pos < bytes.size();) {
    int n = sequence_length(bytes, pos);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  // Unlike utf8_replace, each byte of an ill-formed run counts as its own character, so "\xE2\x82"
  // counts 2 here but becomes a single U+FFFD there.
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    int n = sequence_length(text, pos);
    pos += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  return count;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Counts characters the way utf8_length does, so a count of 0 gives an empty string and the cut
  // never splits a well-formed sequence.
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    int n = sequence_length(text, pos);
    pos += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  return std::string(text.substr(0, pos));
}

std::string nfkc(std::string_view text) {
  // Repairing first means every input reaches utf8proc as well-formed UTF-8.
  const std::string clean = utf8_replace(text);
  utf8proc_uint8_t* mapped = nullptr;
  // An explicit length (no UTF8PROC_NULLTERM) keeps NUL characters instead of stopping at them.
  utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()), static_cast<utf8proc_ssize_t>(clean.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  // The buffer is owned before the length check, so it is also freed when the call throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  if (length < 0) throw std::runtime_error(std::string("NFKC normalisation failed: ") + utf8proc_errmsg(length));
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

namespace {

struct LowerCodePoint {
  // begin and length locate the code point's bytes in the input, so an ill-formed byte can be
  // copied through as it was.
  utf8proc_int32_t value;  // -1: an ill-formed byte
  std::size_t begin;
  std::size_t length;
};

// Uppercase, lowercase and titlecase letters count as cased.
bool lower_cased_letter(utf8proc_int32_t c) {
  if (c < 0) return false;
  auto category = utf8proc_category(c);
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT;
}

// A fixed list of code points, then marks, format characters, modifier letters and modifier
// symbols.
bool lower_case_ignorable(utf8proc_int32_t c) {
  if (c < 0) return false;
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x2018: case 0x2019: case 0x2024: return true;
    default: break;
  }
  auto category = utf8proc_category(c);
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_ME || category == UTF8PROC_CATEGORY_CF ||
         category == UTF8PROC_CATEGORY_LM || category == UTF8PROC_CATEGORY_SK;
}

void append_code_point(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t buffer[4];
  utf8proc_ssize_t n = utf8proc_encode_char(c, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// The capital sigma at `index` ends a word: a cased letter before it and none after it, with
// case-ignorable characters skipped on both sides.
bool final_sigma(const std::vector<LowerCodePoint>& points, std::size_t index) {
  bool before = false;
  // Scans backwards with an unsigned index: the test i-- > 0 runs before the decrement, so index 0
  // runs no iteration. An ill-formed byte is neither ignorable nor cased, so it ends the scan as a
  // non-letter.
  for (std::size_t i = index; i-- > 0;) {
    if (lower_case_ignorable(points[i].value)) continue;
    before = lower_cased_letter(points[i].value);
    break;
  }
  if (!before) return false;
  for (std::size_t i = index + 1; i < points.size(); ++i) {
    if (lower_case_ignorable(points[i].value)) continue;
    return !lower_cased_letter(points[i].value);
  }
  // Reaching the end past only ignorable characters means nothing cased follows, so the sigma is
  // final.
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::vector<LowerCodePoint> points;
  for (std::size_t pos = 0; pos < text.size();) {
    utf8proc_int32_t c = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                          static_cast<utf8proc_ssize_t>(text.size() - pos), &c);
    // A failed decode records a single byte with value -1, so decoding resumes at the next byte.
    if (n <= 0) {
      points.push_back({-1, pos, 1});
      ++pos;
      continue;
    }
    points.push_back({c, pos, static_cast<std::size_t>(n)});
    pos += static_cast<std::size_t>(n);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const LowerCodePoint& p = points[i];
    if (p.value < 0) {
      out.append(text.substr(p.begin, p.length));
    } else if (p.value == 0x130) {
      out.append("i\xCC\x87");
    } else if (p.value == 0x3A3) {
      append_code_point(out, final_sigma(points, i) ? 0x3C2 : 0x3C3);
    } else {
      append_code_point(out, utf8proc_tolower(p.value));
    }
  }
  return out;
}

}  // namespace corvantis::core
