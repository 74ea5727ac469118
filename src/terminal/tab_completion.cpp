/*
 * Suggests completions for a partially typed path. The text after the last slash is matched as a
 * filename prefix against the directory named before it, or against the working directory when
 * there is no slash. Spaces are unescaped for matching and escaped again with a backslash in
 * suggestions. Directories get a trailing slash, and the sorted list is cut to kMaxCompletions.
 */
#include "corvantis/terminal/tab_completion.h"

#include <algorithm>
#include <filesystem>

#include "corvantis/core/text.h"
#include "home_path.h"

namespace corvantis::terminal {
namespace {

namespace fs = std::filesystem;

std::string unescape_blanks(const std::string& text) { return core::replace_all(text, "\\ ", " "); }
std::string escape_blanks(const std::string& text) { return core::replace_all(text, " ", "\\ "); }

// A slash with nothing before it, as in "/us", means the root directory.
fs::path search_directory(const std::string& cwd, const std::string& directory_part, bool has_slash) {
  if (!has_slash) return cwd;
  std::string directory = unescape_blanks(directory_part);
  if (directory.empty()) return "/";
  if (directory.starts_with("/")) return directory;
  // If the home prefix cannot be expanded, the unexpanded text is searched as given.
  if (directory.starts_with("~")) return expand_home(directory).value_or(directory);
  return fs::path(cwd) / directory;
}

}  // namespace

// For example, with partial "src/ma" the search is in cwd/src for names starting with "ma", giving
// "src/main.cpp". The directory part is returned exactly as typed, still escaped and with any
// tilde unexpanded.
std::vector<std::string> complete_path(const std::string& cwd, const std::string& partial) {
  const std::size_t slash = partial.rfind('/');
  const bool has_slash = slash != std::string::npos;
  const std::string directory_part = has_slash ? partial.substr(0, slash) : "";
  const std::string name_part = unescape_blanks(has_slash ? partial.substr(slash + 1) : partial);
  const fs::path directory = search_directory(cwd, directory_part, has_slash);

  std::error_code ec;
  // A missing path, a non-directory or a failed check gives no suggestions instead of an error.
  if (!fs::is_directory(directory, ec)) return {};
  std::vector<std::string> suggestions;
  fs::directory_iterator it(directory, ec);
  if (ec == std::errc::permission_denied) return {};
  if (ec) throw fs::filesystem_error("cannot list directory", directory, ec);
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(name_part)) continue;
    std::string suggestion = has_slash ? directory_part + "/" + escape_blanks(name) : escape_blanks(name);
    std::error_code type_ec;
    // If the type check fails, the entry is still suggested, just without the slash.
    if (fs::is_directory(entry.path(), type_ec)) suggestion += "/";
    suggestions.push_back(std::move(suggestion));
  }
  // Sorting comes before truncation, so the cap keeps the alphabetically first names.
  std::sort(suggestions.begin(), suggestions.end());
  if (suggestions.size() > kMaxCompletions) suggestions.resize(kMaxCompletions);
  return suggestions;
}

}  // namespace corvantis::terminal
