// One level of a project directory as the project tree shows it: directories first, then everything
// else, each group by lower-cased name; build output, caches and (unless asked for) dot names left
// out. Stateless: safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvantis::orchestrator {

// Whether the tree leaves out an entry of this name.
bool tree_hides(std::string_view name, bool show_hidden);

// The JSON array text of the tree entries of `dir` (each {name, path, kind, size, mtime}; `path`
// relative to `root` with forward slashes). An entry whose metadata cannot be read (links followed)
// is left out. The text is built directly rather than as a JSON value: a directory of 100,000
// entries costs a few megabytes, not tens.
// REQUIRES: `dir` is canonical and lies within the canonical `root`.
// Throws std::system_error when the directory cannot be opened or read.
std::string tree_entries_json(const std::filesystem::path& root, const std::filesystem::path& dir, bool show_hidden);

}  // namespace corvantis::orchestrator
