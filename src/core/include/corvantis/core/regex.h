// Regular expressions over PCRE2 (UTF mode, JIT when available). Safe on long outside input, unlike
// std::regex, which recurses per character. A Regex is immutable after construction and may be used
// from several threads at once. A moved-from Regex may only be assigned to or destroyed.
//
// Matching throws std::runtime_error when PCRE2 gives up: its backtracking limit stops catastrophic
// patterns, and backtracking memory is bounded (32 MiB), which a repeated group such as "(a|b)*" can
// exceed on a subject of a megabyte. A subject that is not valid UTF-8 is searched; its ill-formed
// bytes never match.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::core {

struct RegexMatch {
  std::size_t begin = 0;                          // byte offsets of the whole match
  std::size_t end = 0;
  std::vector<std::optional<std::string>> groups;  // groups[0] is the whole match; unset groups nullopt
};

class Regex {
 public:
  enum Flags : unsigned { None = 0, IgnoreCase = 1, Multiline = 2, DotAll = 4 };
  // Throws std::invalid_argument with PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = None);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Whole-subject match (like Python's re.fullmatch).
  bool full_match(std::string_view subject) const;
  std::optional<RegexMatch> full_match_groups(std::string_view subject) const;
  // First match at or after `start` (like re.search).
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // Every non-overlapping match, empty ones included, as Python's re.finditer gives them.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces every match with `replacement` taken literally.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::core
