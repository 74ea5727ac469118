// The environment file (~/.corvantis/env): "KEY=value" lines that start-up hydration loads and the
// settings save rewrites. Reading trims each line, skips blank, "#" and "="-less lines, trims the key
// and the value, then strips surrounding double and then single quotes from the value.
//
// Writers in this process are serialised by upsert_env_file itself; reading needs no lock (the file is
// replaced atomically).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis::core {

struct EnvEntry {
  std::string name;
  std::string value;
};

// One line of the file; nullopt for blank, comment and malformed lines.
std::optional<EnvEntry> parse_env_file_line(std::string_view line);

// Every entry of the file in line order, duplicates included; empty when the file does not exist. Throws std::runtime_error when it cannot be read or is not UTF-8.
std::vector<EnvEntry> read_env_file(const std::filesystem::path& path);

// Overwrites or appends each update whose value is set (an empty value is written as "KEY="), keeping
// the order in which keys were first seen, and replaces the file atomically with mode 0600. Comments
// and blank lines do not survive. Creates missing directories (owner-only). Throws on failure.
// Calls from any number of threads are applied one after the other, none lost.
void upsert_env_file(const std::filesystem::path& path,
                     const std::vector<std::pair<std::string, std::optional<std::string>>>& updates);

}  // namespace corvantis::core
