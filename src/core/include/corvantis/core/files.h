// File helpers: whole-file reads, atomic replacement and confinement of outside paths to a root.
// Free functions without shared state: safe from any thread (two atomic_write calls on one path at
// once leave one of the two contents).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvantis/core/unique_fd.h"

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

// The path `candidate` names, resolved as confine() resolves it, whether or not it lies inside `root`
// (for messages that show where a refused path leads). nullopt when the root does not exist, on a
// symbolic-link loop, or for a path holding NUL.
std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& root,
                                                  const std::filesystem::path& candidate);

// The start of a file read without following symbolic links.
struct FilePrefix {
  bool regular = false;     // false: something other than a regular file is there, and it was not opened
  std::string data;         // the first bytes of the file, at most the limit
  std::uintmax_t size = 0;  // the whole file's size on disk
};

// Reads at most `limit` bytes from the start of the file at `path`, opening every component with
// O_NOFOLLOW from "/" down: a component that has become a symbolic link since the path was resolved
// makes the read fail instead of leading elsewhere. A FIFO, device, socket or directory is reported as
// not regular without being opened, so the read never blocks on it.
// REQUIRES: `path` is absolute and free of symbolic links (as confine() returns it).
// Throws std::system_error: ENOENT when nothing is there, ELOOP or ENOTDIR when a component is a
// symbolic link or not a directory, or the error of a failed read.
FilePrefix read_file_prefix(const std::filesystem::path& path, std::size_t limit);

// Opens the regular file at `path` for reading as read_file_prefix() does (no symbolic link followed
// anywhere on the path, nothing but a regular file opened). An empty UniqueFd when something other
// than a regular file is there. Same requirements and errors as read_file_prefix().
UniqueFd open_regular_file(const std::filesystem::path& path);

// True when `path` equals `root` or lies under it, comparing normalised components.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace corvantis::core
