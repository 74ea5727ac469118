// Path completion for a terminal's command line, relative to the session's directory. Safe from any
// thread.
#pragma once

#include <string>
#include <vector>

namespace corvantis::terminal {

constexpr std::size_t kMaxCompletions = 20;

// Entries of the directory `partial` points into whose names begin with its last part, as
// suggestions that keep what was typed before the last "/" and escape blanks ("My\ Docs/");
// directories (links to directories too) end in "/". Sorted by character code, at most 20. Empty
// when the directory does not exist or may not be read; throws std::filesystem::filesystem_error for other
// failures.
std::vector<std::string> complete_path(const std::string& cwd, const std::string& partial);

}  // namespace corvantis::terminal
