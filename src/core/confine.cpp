#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <vector>

#include "corvantis/core/files.h"

namespace corvantis::core {
namespace {

constexpr int kMaxSymlinks = 40;  // as the kernel allows, so a loop ends

std::deque<std::filesystem::path> components(const std::filesystem::path& path) {
  std::deque<std::filesystem::path> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part);
  return parts;
}

std::optional<std::filesystem::path> read_link(const std::filesystem::path& link) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) return std::filesystem::path(std::string(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

// Resolves an absolute path one component at a time, like realpath(3), but keeps going past a
// component that does not exist: the components below it are appended lexically. Symbolic links are
// followed even when they dangle, so a link to a missing file outside cannot pass as a new file
// inside. A ".." that climbs back out of the missing part resumes resolution, so nothing after it
// escapes the link check. nullopt on a symbolic-link loop or an error other than "does not exist".
//
// `base`, when given, is a canonical directory that `absolute` is relative to: its components hold
// no link, so the walk starts there instead of at "/".
std::optional<std::filesystem::path> resolve(const std::filesystem::path& absolute,
                                             const std::filesystem::path* base = nullptr) {
  std::filesystem::path result = base ? *base : std::filesystem::path("/");
  std::deque<std::filesystem::path> pending;
  if (base) {
    for (const auto& part : absolute) pending.push_back(part);
  } else {
    pending = components(absolute);
  }
  std::size_t unresolved = 0;  // trailing components of `result` that do not exist
  int links = 0;
  while (!pending.empty()) {
    std::filesystem::path part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      result = result.parent_path();
      if (unresolved > 0) --unresolved;
      continue;
    }
    std::filesystem::path next = result / part;
    struct stat st {};
    if (unresolved > 0 || ::lstat(next.c_str(), &st) != 0) {
      if (unresolved == 0 && errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      ++unresolved;
      result = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      result = std::move(next);
      continue;
    }
    if (++links > kMaxSymlinks) return std::nullopt;
    auto target = read_link(next);
    if (!target) return std::nullopt;
    if (target->is_absolute()) result = "/";
    auto target_parts = components(*target);
    pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
  }
  return result;
}

std::vector<std::filesystem::path> normal_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path.lexically_normal())
    if (!part.empty() && part != ".") parts.push_back(part);  // a trailing separator shows up as ""
  return parts;
}

// The canonical root, or nullopt when it does not exist or either path holds NUL.
std::optional<std::filesystem::path> canonical_root(const std::filesystem::path& root,
                                                    const std::filesystem::path& candidate) {
  if (root.native().find('\0') != std::string::npos || candidate.native().find('\0') != std::string::npos)
    return std::nullopt;
#ifdef __linux__
  // The kernel names an open directory by its canonical path: three system calls instead of a
  // readlink per component.
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buffer[4096];
    ssize_t n = ::readlink(link, buffer, sizeof buffer);
    ::close(fd);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer && buffer[0] == '/')
      return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
  }
#endif
  std::error_code ec;
  std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  return real_root;
}

// `candidate` resolved: an absolute one from "/", a relative one from the canonical root.
std::optional<std::filesystem::path> resolve_candidate(const std::filesystem::path& real_root,
                                                       const std::filesystem::path& candidate) {
  if (candidate.is_absolute()) return resolve(candidate);
  return resolve(candidate, &real_root);
}

}  // namespace

std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& root,
                                                  const std::filesystem::path& candidate) {
  auto real_root = canonical_root(root, candidate);
  if (!real_root) return std::nullopt;
  return resolve_candidate(*real_root, candidate);
}

std::optional<std::filesystem::path> confine(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  auto real_root = canonical_root(root, candidate);
  if (!real_root) return std::nullopt;
  auto resolved = resolve_candidate(*real_root, candidate);
  if (!resolved || !is_within(*real_root, *resolved)) return std::nullopt;
  return resolved;
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (root.is_absolute() != path.is_absolute()) return false;
  auto outer = normal_components(root);
  auto inner = normal_components(path);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (outer[i] != inner[i]) return false;
  // After normalisation ".." can only lead a relative path; below the root it climbs out of it.
  for (std::size_t i = outer.size(); i < inner.size(); ++i)
    if (inner[i] == "..") return false;
  return true;
}

}  // namespace corvantis::core
