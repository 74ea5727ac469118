/*
 * String helpers that work on bytes: trimming ASCII whitespace, ASCII case mapping, splitting,
 * joining, substring replacement, thousands grouping, fixed-point formatting and cutting at a
 * UTF-8 character boundary.
 */
#include "corvantis/core/text.h"
#include "corvantis/core/utf8_cut.h"

#include <charconv>
#include <cmath>

namespace corvantis::core {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change; the bytes of multi-byte UTF-8 characters are left as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Empty parts are kept: "a::b" split on ':' gives "a", "" and "b", and an empty string gives one
// empty part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    auto pos = s.find(sep);
    parts.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position, so the text is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (;;) {
    auto pos = s.find(from);
    out.append(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    out.append(to);
    s.remove_prefix(pos + from.size());
  }
}

std::string with_thousands(long long value) {
  // The magnitude as unsigned, so that the most negative value has one too.
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(magnitude);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (value < 0) out.push_back('-');
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose remaining count is a multiple of three: 1234567 gives
    // 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string fixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Up to 309 integer digits, a sign, a point and the fraction.
  std::string buffer(static_cast<std::size_t>(decimals) + 320, '\0');
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  // If to_chars still fails, the result is empty.
  buffer.resize(ec == std::errc() ? static_cast<std::size_t>(end - buffer.data()) : 0);
  return buffer;
}

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  std::size_t cut = limit;
  // Moves back by up to three bytes while the cut points at a continuation byte, never going below
  // 1; text[limit] is read, so limit must be below text.size(). Example: in "aé" (61 C3 A9), a
  // limit of 2 gives 1.
  for (int back = 0; back < 3 && cut > 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return cut;
}

}  // namespace corvantis::core
