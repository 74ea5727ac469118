#include "corvantis/core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace corvantis::core {
namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  return n < 0 ? "PCRE2 error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// The interpreter keeps one backtracking frame per open repetition of a group, so a pattern like
// "(a|b)*" needs memory in proportion to the subject. PCRE2's default allows gigabytes; this bounds it.
constexpr std::uint32_t kHeapLimitKib = 32 * 1024;

// Read-only after creation, so every thread may pass it to pcre2_match.
pcre2_match_context* match_context() {
  static pcre2_match_context* context = [] {
    pcre2_match_context* created = pcre2_match_context_create(nullptr);
    if (created == nullptr) throw std::bad_alloc();
    pcre2_set_heap_limit(created, kHeapLimitKib);
    return created;
  }();
  return context;
}

// Steps from `pos` to the start of the next character (UTF-8 continuation bytes are skipped).
std::size_t next_char(std::string_view subject, std::size_t pos) {
  ++pos;
  while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }

  MatchData new_match_data() const {
    MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) throw std::bad_alloc();
    return data;
  }

  // One attempt at `start`; true with the offsets in `data` on a match, false when nothing matches.
  bool run(std::string_view subject, std::size_t start, std::uint32_t options, pcre2_match_data* data) const {
    if (start > subject.size()) return false;
    auto attempt = [&](std::uint32_t extra) {
      return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options | extra,
                         data, match_context());
    };
    int rc = attempt(0);
    // The JIT stack is small and fixed; the interpreter keeps its backtracking on the heap.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = attempt(PCRE2_NO_JIT);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) throw std::runtime_error("regular expression match failed: " + pcre2_message(rc));
    return true;
  }

  std::optional<RegexMatch> match(std::string_view subject, std::size_t start, std::uint32_t options) const {
    MatchData data = new_match_data();
    if (!run(subject, start, options, data.get())) return std::nullopt;
    return to_match(subject, data.get());
  }

  // Calls on_match(data) for every match of a left-to-right scan. An empty match is followed by a
  // non-empty attempt at the same place, then by a step of one character, so that the scan always
  // advances (the matches equal Python's re.finditer).
  template <typename OnMatch>
  void each_match(std::string_view subject, OnMatch on_match) const {
    MatchData data = new_match_data();
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::size_t pos = 0;
    bool after_empty = false;
    while (pos <= subject.size()) {
      if (!run(subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0, data.get())) {
        if (!after_empty) return;
        after_empty = false;
        pos = next_char(subject, pos);
        continue;
      }
      after_empty = ovector[0] == ovector[1];
      pos = ovector[1];
      on_match(data.get());
    }
  }

  static RegexMatch to_match(std::string_view subject, pcre2_match_data* data) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const std::uint32_t pairs = pcre2_get_ovector_count(data);
    RegexMatch m;
    m.begin = ovector[0];
    m.end = ovector[1];
    m.groups.reserve(pairs);
    for (std::uint32_t i = 0; i < pairs; ++i) {
      PCRE2_SIZE b = ovector[2 * i], e = ovector[2 * i + 1];
      if (b == PCRE2_UNSET || e < b)
        m.groups.emplace_back(std::nullopt);
      else
        m.groups.emplace_back(std::string(subject.substr(b, e - b)));
    }
    return m;
  }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  // UCP makes \w, \d, \s and \b Unicode-aware; MATCH_INVALID_UTF lets ill-formed subjects be searched
  // (ill-formed bytes simply never match) instead of failing.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & IgnoreCase) options |= PCRE2_CASELESS;
  if (flags & Multiline) options |= PCRE2_MULTILINE;
  if (flags & DotAll) options |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
  if (impl_->code == nullptr)
    throw std::invalid_argument("invalid regular expression at offset " + std::to_string(offset) + ": " + pcre2_message(error));
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // optional: without JIT the interpreter runs
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::full_match(std::string_view subject) const { return full_match_groups(subject).has_value(); }

std::optional<RegexMatch> Regex::full_match_groups(std::string_view subject) const {
  return impl_->match(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  return impl_->match(subject, start, 0);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> matches;
  impl_->each_match(subject, [&](pcre2_match_data* data) { matches.push_back(Impl::to_match(subject, data)); });
  return matches;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t copied = 0;
  impl_->each_match(subject, [&](pcre2_match_data* data) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    out.append(subject.substr(copied, ovector[0] - copied));
    out.append(replacement);
    copied = ovector[1];
  });
  out.append(subject.substr(copied));
  return out;
}

}  // namespace corvantis::core
