/*
 * Parses and rewrites KEY=value environment files. parse_env_file_line turns one line into an
 * entry, and read_env_file applies it to each line of a strictly UTF-8 file. upsert_env_file
 * merges the file's entries with the updates in first-seen key order, then writes the file back
 * atomically under a process-wide lock.
 */
#include "corvantis/core/env_file.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "corvantis/core/files.h"
#include "corvantis/core/text.h"

namespace corvantis::core {

namespace {

// Removes every copy of c at each end independently, so a matched pair comes off, and so does a
// lone leading or trailing quote.
std::string_view strip_chars(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

void put(std::vector<EnvEntry>& entries, std::string name, std::string value) {
  // A linear search keeps a key at its first position; a later duplicate overwrites the value in
  // place, so the last value wins.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const EnvEntry& e) { return e.name == name; });
  if (it != entries.end()) {
    it->value = std::move(value);
  } else {
    entries.push_back(EnvEntry{std::move(name), std::move(value)});
  }
}

}  // namespace

std::optional<EnvEntry> parse_env_file_line(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(line.substr(0, eq));
  if (name.empty()) return std::nullopt;
  // Double quotes come off before single ones, so a value wrapped in double quotes around single
  // quotes loses both layers.
  std::string_view value = strip_chars(strip_chars(trim(line.substr(eq + 1)), '"'), '\'');
  return EnvEntry{std::string(name), std::string(value)};
}

std::vector<EnvEntry> read_env_file(const std::filesystem::path& path) {
  std::vector<EnvEntry> entries;
  auto bytes = read_file_if_exists(path);
  if (!bytes) return entries;
  auto text = utf8_strict(*bytes);
  if (!text) throw std::runtime_error("'utf-8' codec can't decode " + path.string());
  for (const auto& line : split(*text, '\n')) {
    if (auto entry = parse_env_file_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

void upsert_env_file(const std::filesystem::path& path,
                     const std::vector<std::pair<std::string, std::optional<std::string>>>& updates) {
  // Read, change and replace as one step: two writers at once (settings, secrets) would otherwise
  // each drop the other's change.
  static std::mutex writers;
  std::lock_guard lock(writers);
  std::vector<EnvEntry> entries;
  for (EnvEntry& entry : read_env_file(path)) put(entries, std::move(entry.name), std::move(entry.value));
  for (const auto& [name, value] : updates) {
    // An update whose value is nullopt is skipped, leaving any existing entry as it was.
    if (value) put(entries, name, *value);
  }
  std::string text;
  for (const EnvEntry& entry : entries) text += entry.name + "=" + entry.value + "\n";
  AtomicWriteOptions options;
  options.mode = 0600;
  atomic_write(path, text, options);
}

}  // namespace corvantis::core
