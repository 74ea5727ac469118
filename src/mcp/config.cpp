/*
 * Reads and interprets mcp-servers.json files. It locates the global and per-project files, reads
 * one with a size cap into a FileContent, extracts its server map, and turns each entry into an
 * McpServerEntry with an inferred transport. It also merges a global map with a project map, where
 * project entries replace global entries of the same name. It expands or lists ${NAME}
 * placeholders from the environment. The helpers skip or default values of the wrong type rather
 * than throwing.
 */
#include "corvantis/mcp/config.h"

#include <algorithm>
#include <system_error>

#include "corvantis/core/env.h"
#include "corvantis/core/files.h"
#include "corvantis/core/paths.h"
#include "config_support.h"

namespace corvantis::mcp {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* kMcpFileName = "mcp-servers.json";

std::optional<std::string> cfg_string_field(const Json& entry, const char* key) {
  auto it = entry.find(key);
  // A missing key and a non-string value both give nullopt, so a numeric command counts as absent.
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool cfg_non_empty_string(const Json& entry, const char* key) {
  auto value = cfg_string_field(entry, key);
  return value && !value->empty();
}

// env and headers: string keys whose value is not null, values as text.
std::map<std::string, std::string> cfg_text_map(const Json& entry, const char* key) {
  std::map<std::string, std::string> out;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_object()) return out;
  for (const auto& [name, value] : it->items())
    if (!value.is_null()) out[name] = json_as_text(value);
  return out;
}

Json cfg_optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

bool cfg_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool cfg_name_char(char c) { return cfg_name_start(c) || (c >= '0' && c <= '9'); }

// Calls `on_placeholder(start, length, name)` for every ${NAME} in `text`.
template <typename F>
void cfg_scan_placeholders(const std::string& text, F on_placeholder) {
  std::size_t pos = 0;
  while ((pos = text.find("${", pos)) != std::string::npos) {
    std::size_t end = pos + 2;
    // For example, in "a${X1}b" the scan finds "${" at 1, reads X1, sees '}' at 5, and reports
    // start 1, length 5, name X1. A "${" without a valid name and a closing brace, such as "${1}"
    // or "${A", is skipped by two characters and the search goes on.
    if (end < text.size() && cfg_name_start(text[end])) {
      while (end < text.size() && cfg_name_char(text[end])) ++end;
      if (end < text.size() && text[end] == '}') {
        on_placeholder(pos, end + 1 - pos, text.substr(pos + 2, end - pos - 2));
        pos = end + 1;
        continue;
      }
    }
    pos += 2;
  }
}

}  // namespace

std::string json_as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : core::dump_json(value);
}

bool json_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // The remaining types, arrays, objects and binary values, are true when they are non-empty.
  return !value.empty();
}

std::string quoted_key_list(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::string out = "[";
  // For example, {"b", "a"} gives "['a', 'b']", and an empty list gives "[]".
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", '" : "'") + keys[i] + "'";
  return out + "]";
}

const std::vector<std::string>& allowed_entry_keys() {
  static const std::vector<std::string> keys{"command", "args",    "env",         "url",        "headers",
                                             "transport", "enabled", "description", "inherit_env"};
  return keys;
}

const Json* raw_server_map(const Json& document) {
  if (!document.is_object()) return nullptr;
  for (const char* key : {"mcpServers", "servers"}) {
    auto it = document.find(key);
    // The first key whose value is truthy wins, so an empty mcpServers object falls through to
    // servers.
    if (it != document.end() && json_truthy(*it)) return &*it;
  }
  return nullptr;
}

fs::path connections_global_file() { return core::config_dir() / kMcpFileName; }

fs::path loader_global_file() { return core::corvantis_home() / kMcpFileName; }

fs::path canonical_root(const fs::path& project_root) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(project_root, ec), ec);
  // On a filesystem error the path is only normalised lexically: links are not resolved, and a
  // relative root stays relative.
  return ec ? project_root.lexically_normal() : canonical;
}

fs::path project_file(const fs::path& project_root) { return canonical_root(project_root) / ".warp" / kMcpFileName; }

FileContent read_file_content(const fs::path& path, const std::optional<fs::path>& trusted_root) {
  FileContent out;
  out.document = Json(Json::value_t::discarded);
  fs::path target = path;
  // When trusted_root is given, the path is read as it stands, without resolving links first.
  if (!trusted_root) {
    // The user's own file may be a link (a dotfiles checkout, for instance): resolve it first.
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (!ec) target = resolved;
  }
  core::FilePrefix prefix;
  try {
    // One byte more than the cap is requested, so content that overflows the cap shows up in
    // data.size() even if the reported size does not.
    prefix = core::read_file_prefix(target, kMaxReadBytes + 1);
  } catch (const std::system_error& e) {
    // A missing file is not a problem: exists stays false and document stays discarded.
    if (e.code() == std::errc::no_such_file_or_directory) return out;
    out.exists = true;
    // ELOOP and ENOTDIR are reported as a link on the path; any other error carries its system
    // message.
    out.problem = e.code() == std::errc::too_many_symbolic_link_levels || e.code() == std::errc::not_a_directory
                      ? "a symbolic link is on its path"
                      : std::string("unreadable: ") + e.code().message();
    return out;
  }
  out.exists = true;
  if (!prefix.regular) {
    out.problem = "not a regular file";
    return out;
  }
  if (prefix.size > kMaxReadBytes || prefix.data.size() > kMaxReadBytes) {
    out.problem = "larger than 1 MiB";
    return out;
  }
  // readable is set as soon as the bytes are in hand, even if the JSON checks below fail, so
  // callers can tell broken JSON from an unreadable file.
  out.readable = true;
  out.bytes = std::move(prefix.data);
  Json parsed = core::parse_json_or_discarded(out.bytes);
  if (parsed.is_discarded())
    out.problem = "not valid JSON";
  else if (!parsed.is_object())
    out.problem = "not a JSON object";
  else
    out.document = std::move(parsed);
  return out;
}

Json server_map(const Json& document) {
  const Json* map = raw_server_map(document);
  // A server map of the wrong type yields an empty object here, whereas validate_document rejects
  // it.
  return map && map->is_object() ? *map : Json::object();
}

std::optional<std::string> infer_transport(const Json& entry) {
  // An explicit transport string wins even if it names an unsupported transport. Otherwise a
  // non-empty command means stdio, then a non-empty url means streamable_http.
  if (auto transport = cfg_string_field(entry, "transport")) return transport;
  if (cfg_non_empty_string(entry, "command")) return "stdio";
  if (cfg_non_empty_string(entry, "url")) return "streamable_http";
  return std::nullopt;
}

McpServerEntry normalise_entry(const std::string& name, const Json& entry, const std::string& source) {
  McpServerEntry out;
  out.name = name;
  out.source = source;
  // A non-object entry keeps only name and source; every other field keeps its default.
  if (!entry.is_object()) return out;
  out.transport = infer_transport(entry);
  out.command = cfg_string_field(entry, "command");
  out.url = cfg_string_field(entry, "url");
  if (auto args = entry.find("args"); args != entry.end() && args->is_array())
    for (const Json& item : *args)
      if (item.is_string() || item.is_number()) out.args.push_back(json_as_text(item));
  out.env = cfg_text_map(entry, "env");
  out.headers = cfg_text_map(entry, "headers");
  // enabled changes only for a real boolean; the string "false" leaves out.enabled untouched.
  if (auto enabled = entry.find("enabled"); enabled != entry.end() && enabled->is_boolean()) out.enabled = enabled->get<bool>();
  return out;
}

Json to_json(const McpServerEntry& entry) {
  return Json{{"name", entry.name},
              {"transport", cfg_optional_text(entry.transport)},
              {"command", cfg_optional_text(entry.command)},
              {"args", entry.args},
              {"url", cfg_optional_text(entry.url)},
              {"env", entry.env},
              {"headers", entry.headers},
              {"enabled", entry.enabled},
              {"source", entry.source}};
}

std::vector<McpServerEntry> list_entries(const FileContent& file, const std::string& source) {
  std::vector<McpServerEntry> out;
  if (!file.parsed()) return out;
  const Json servers = server_map(file.document);
  for (const auto& [name, entry] : servers.items())
    if (entry.is_object()) out.push_back(normalise_entry(name, entry, source));
  return out;
}

Json merge_server_maps(const Json& global, const Json& project) {
  Json merged = global.is_object() ? global : Json::object();
  if (project.is_object())
    for (const auto& [name, entry] : project.items()) merged[name] = entry;
  return merged;
}

std::string expand_placeholders(const std::string& text) {
  std::string out;
  std::size_t copied = 0;
  cfg_scan_placeholders(text, [&](std::size_t start, std::size_t length, const std::string& name) {
    auto value = core::Env::get(name);
    // An unset variable leaves its placeholder as written, so with HOME unset "${HOME}/x" stays
    // the same. Text is copied up to each replaced placeholder only when a replacement happens.
    if (!value) return;
    out.append(text, copied, start - copied);
    out += *value;
    copied = start + length;
  });
  out.append(text, copied, std::string::npos);
  return out;
}

std::vector<std::string> placeholder_names(const std::string& text) {
  std::vector<std::string> names;
  // Names are listed in order, repeats included, whether or not the variables are set.
  cfg_scan_placeholders(text, [&](std::size_t, std::size_t, const std::string& name) { names.push_back(name); });
  return names;
}

}  // namespace corvantis::mcp
