/*
 * Keeps header fields as an ordered list of name/value pairs whose names compare without regard to
 * ASCII case. Lookups scan the list and return the first match, and set removes every matching
 * entry before appending one.
 */
#include "corvantis/http/headers.h"

#include <algorithm>

namespace corvantis::http {

namespace {

// Only ASCII A to Z are folded, independent of locale; every other byte, including non-ASCII, must
// match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : entries_)
    if (iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { entries_.emplace_back(name, value); }

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const auto& entry) { return iequals(entry.first, name); });
}

}  // namespace corvantis::http
