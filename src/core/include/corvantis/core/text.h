// Text helpers: trimming, case, splitting, encodings, UTF-8 validation and normalisation. Pure
// functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::core {

std::string_view trim(std::string_view s);  // ASCII whitespace on both sides
std::string to_lower(std::string_view s);   // ASCII only
std::string to_upper(std::string_view s);
// Every piece between separators, empty ones included: "a,,b" -> {"a", "", "b"}, "" -> {""}.
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Every occurrence of `from`, left to right; `s` unchanged when `from` is empty.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// 1234567 -> "1,234,567"
std::string with_thousands(long long value);
// Fixed notation with `decimals` digits after the point, correctly rounded, whatever the locale.
std::string fixed(double value, int decimals);

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Decoders accept missing padding; nullopt on characters outside the alphabet.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Strict decoding: the text itself, or nullopt when it is not well-formed UTF-8.
std::optional<std::string> utf8_strict(std::string_view bytes);
// Replacing decoding: each maximal ill-formed subsequence becomes U+FFFD.
std::string utf8_replace(std::string_view bytes);
// Number of code points of well-formed UTF-8 (ill-formed bytes count one each).
std::size_t utf8_length(std::string_view text);
// The first `count` code points of `text` (never cuts a character in half).
std::string utf8_prefix(std::string_view text, std::size_t count);
// Unicode NFKC normalisation; the input is made well-formed first.
std::string nfkc(std::string_view text);
// Unicode lower-casing with the full mappings text comparisons expect: "ÉCOLE" -> "école", U+0130 -> "i" +
// U+0307, and a capital sigma at the end of a word -> "ς" (elsewhere "σ"). Ill-formed bytes are kept as
// they are.
std::string unicode_lower(std::string_view text);

}  // namespace corvantis::core
