// File helpers: whole-file reads, atomic replacement and confinement of outside paths to a root.
// Free functions without shared state: safe from any thread (two atomic_write calls on one path at
// once leave one of the two contents).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::core {

// The whole file as bytes. Throws std::system_error (with the path in its message) on failure.
std::string read_file(const std::filesystem::path& path);
// nullopt when the file does not exist or cannot be read.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

struct AtomicWriteOptions {
  unsigned mode = 0644;         // applied to the temporary file before the rename
  bool create_parents = true;   // create missing parent directories: 0700 when `mode` grants group and
                                // others nothing (0600), else 0755
  bool sync = true;             // fsync the file and its directory
};

// Replaces `path` with `data` so that a reader sees either the old or the new contents, never a mix:
// a uniquely named temporary file beside the target is written, chmod'ed, synced and renamed over it.
// Throws std::system_error on failure; the temporary file is removed and the target left unchanged.
void atomic_write(const std::filesystem::path& path, std::string_view data, const AtomicWriteOptions& options = {});

// Confinement of a path that a client or the model gave. `candidate` is taken relative to `root`
// when not absolute. Both are made canonical (symbolic links resolved; for a candidate that does not
// exist yet, its deepest existing ancestor is resolved and the rest appended lexically with "." and
// ".." folded). Symbolic links are followed even when they dangle, so a link to a missing file
// outside the root is refused rather than taken for a new file inside it. Returns the resolved path
// when it equals `root` or lies inside it, component by component (never a string prefix test); else
// nullopt, also for a symbolic-link loop or a path holding NUL. A root that does not exist confines
// nothing.
std::optional<std::filesystem::path> confine(const std::filesystem::path& root, const std::filesystem::path& candidate);

// True when `path` equals `root` or lies under it, comparing normalised components.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace corvantis::core
