/*
 * Lists one directory level as JSON text. readdir collects the names and tree_hides filters them.
 * fstatat on the open directory's descriptor then fills in each entry's metadata, split across up
 * to four threads when there are many entries. Entries that vanished are dropped, and the rest are
 * sorted and written out with each name escaped by hand.
 */
#include "files_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/core/text.h"

namespace corvantis::orchestrator {
namespace {

// Names here are left out even when show_hidden is set, because tree_hides checks this list before
// any other rule.
constexpr std::array<std::string_view, 22> kTreeAlwaysHidden = {
    ".git",         ".next",        ".nuxt",        ".pnpm",       ".venv",         ".vite",
    ".cache",       ".turbo",       ".gradle",      ".swiftpm",    ".DS_Store",     ".mypy_cache",
    ".pnpm-store",  ".ruff_cache",  ".vscode-test", ".pytest_cache", "dist",        "venv",
    "build",        "target",       "__pycache__",  "node_modules"};

// Dot names here stay in the listing even when show_hidden is false.
constexpr std::array<std::string_view, 15> kTreeAlwaysShown = {
    ".npmrc",        ".nvmrc",         ".github",       ".gitlab",         ".eslintrc",
    ".gitignore",    ".prettierrc",    ".env.example",  ".dockerignore",   ".editorconfig",
    ".eslintignore", ".gitattributes", ".tool-versions", ".prettierignore", ".env.mcp.example"};

template <std::size_t N>
bool tree_listed_in(const std::array<std::string_view, N>& names, std::string_view name) {
  // An exact, case-sensitive match, so ".GIT" is not on either list and falls to the dot-name rule
  // in tree_hides.
  return std::find(names.begin(), names.end(), name) != names.end();
}

struct TreeEntry {
  std::string name;
  std::string key;  // lower-cased name: the sort key
  bool dir = false;
  bool regular = false;
  long long size = 0;
  long long mtime = 0;
  // Set when fstatat fails; such entries are erased before sorting, so they never reach the JSON.
  bool gone = false;
};

// `text` as a JSON string. Names are almost always valid UTF-8 and are escaped here directly; the rare
// other one goes through the JSON writer, which replaces what is not UTF-8.
void tree_append_json_string(std::string& out, std::string_view text) {
  if (!core::is_valid_utf8(text)) {
    out += core::dump_json(core::Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// The order of checks decides the outcome. Always-hidden names and any ".DS_" prefix are hidden
// first. Names without a leading dot, and those on the always-shown list, are kept. Only the
// remaining dot names depend on show_hidden. So "build" is always hidden, ".gitignore" always
// shown, and ".env" shown only with show_hidden.
bool tree_hides(std::string_view name, bool show_hidden) {
  if (tree_listed_in(kTreeAlwaysHidden, name) || name.starts_with(".DS_")) return true;
  if (!name.starts_with(".") || tree_listed_in(kTreeAlwaysShown, name)) return false;
  return !show_hidden;
}

std::string tree_entries_json(const std::filesystem::path& root, const std::filesystem::path& dir, bool show_hidden) {
  std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
  if (!stream) throw std::system_error(errno, std::generic_category(), "cannot list " + dir.string());
  const int dir_fd = ::dirfd(stream.get());

  std::vector<TreeEntry> entries;
  for (;;) {
    // errno is reset so that a null from readdir can be told apart: at the end of the stream it
    // stays zero, and a read error sets it.
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (item == nullptr) {
      if (errno != 0) throw std::system_error(errno, std::generic_category(), "cannot list " + dir.string());
      break;
    }
    std::string_view name = item->d_name;
    if (name == "." || name == ".." || tree_hides(name, show_hidden)) continue;
    entries.push_back(TreeEntry{std::string(name)});
  }

  // Reading each entry's metadata is most of the work in a large directory; it is split across
  // threads there. An entry whose metadata cannot be read (a dangling link, gone already) is dropped.
  auto read_metadata = [dir_fd, &entries](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      TreeEntry& entry = entries[i];
      struct stat st {};
      // Flags 0 follow symlinks, so a link reports its target's type and size, and a dangling link
      // fails here and is marked gone.
      if (::fstatat(dir_fd, entry.name.c_str(), &st, 0) != 0) {
        entry.gone = true;
        continue;
      }
      entry.key = core::to_lower(entry.name);
      entry.dir = S_ISDIR(st.st_mode);
      entry.regular = S_ISREG(st.st_mode);
      entry.size = static_cast<long long>(st.st_size);
      entry.mtime = static_cast<long long>(st.st_mtim.tv_sec);
    }
  };
  constexpr std::size_t kEntriesPerThread = 8192;
  // One thread per 8192 entries, at least 1 and at most hardware_concurrency clamped to 1..4
  // (which also covers a zero from it). 5,000 entries give 1 thread, 20,000 on eight cores give 2,
  // and 100,000 give 4.
  const std::size_t threads = std::clamp<std::size_t>(entries.size() / kEntriesPerThread, 1,
                                                      std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  {
    std::vector<std::jthread> helpers;
    // The calling thread takes the first share and the last helper takes the remainder. 25,000
    // entries on 3 threads give share 8333: the caller reads [0, 8333), and the helpers read
    // [8333, 16666) and [16666, 25000).
    const std::size_t share = entries.size() / threads;
    for (std::size_t t = 1; t < threads; ++t)
      helpers.emplace_back(read_metadata, t * share, t + 1 == threads ? entries.size() : (t + 1) * share);
    read_metadata(0, threads > 1 ? share : entries.size());
  }
  std::erase_if(entries, [](const TreeEntry& entry) { return entry.gone; });
  std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) {
    // Directories come first, then names in lower-cased order. Exact names break ties, so "README"
    // sorts before "readme" by byte value.
    if (a.dir != b.dir) return a.dir;
    if (a.key != b.key) return a.key < b.key;
    return a.name < b.name;
  });

  std::string prefix = dir.lexically_relative(root).generic_string();
  // When dir is root, the relative path is "." and the prefix is empty; for "src" it becomes
  // "src/", so the entry "main.cpp" gets the path "src/main.cpp".
  prefix = (prefix.empty() || prefix == ".") ? "" : prefix + "/";
  std::string out = "[";
  out.reserve(entries.size() * 96 + 2);
  for (const TreeEntry& entry : entries) {
    // out holds only "[" until the first object is written, so every object but the first is
    // preceded by a comma.
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    tree_append_json_string(out, entry.name);
    out += ",\"path\":";
    tree_append_json_string(out, prefix + entry.name);
    out += entry.dir ? ",\"kind\":\"dir\",\"size\":" : ",\"kind\":\"file\",\"size\":";
    // Every kind that is not a directory is reported as "file", but only regular files carry a
    // size; the rest get null.
    out += entry.regular ? std::to_string(entry.size) : "null";
    out += ",\"mtime\":";
    out += std::to_string(entry.mtime);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace corvantis::orchestrator
