// The git state of a directory as the chat composer shows it: branch, counts of staged, modified and
// untracked files, commits ahead of and behind the upstream, and the local branch list.
//
// The directory is whatever the user's terminal sits in, so git runs as a read-only observer that
// never gets in the way of the user's own git commands and never runs anything the repository's
// configuration names: no optional locks (a commit in the terminal never finds index.lock taken),
// the file-system monitor hook disabled, no credential prompts, empty standard input, an argument
// vector (no shell), bounded output, and at most three seconds per command, after which the whole
// process group is killed. Any failure (no git, not a repository, too slow) reads as empty output.
//
// Stateless; safe to call from any number of threads. Every call blocks while git runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::agent {

struct PorcelainCounts {
  long long staged = 0;
  long long modified = 0;
  long long untracked = 0;
};

struct GitContext {
  std::optional<std::string> branch;  // absent: no repository, detached head, or git unusable
  PorcelainCounts counts;
  long long ahead = 0;
  long long behind = 0;
};

struct GitBranches {
  std::vector<std::string> branches;
  std::optional<std::string> current;
};

// The standard output of `git <args>` run in `dir`, or nullopt when git could not start, exited
// non-zero or ran out of `limit`.
std::optional<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit = std::chrono::seconds(3));

// Counts the lines of `git status --porcelain` output. Each line keeps its leading column: the first
// character is the index status (staged unless blank or '?'), the second the work-tree status
// (modified unless blank or '?'), and "??" marks an untracked file.
PorcelainCounts count_porcelain(std::string_view status);

// Branch, counts and upstream distance of the repository holding `dir`. Without a current branch
// (not a repository, detached head, git missing) everything stays empty.
GitContext read_git_context(const std::filesystem::path& dir);

// The local branches (short names) and the current one.
GitBranches read_git_branches(const std::filesystem::path& dir);

}  // namespace corvantis::agent
