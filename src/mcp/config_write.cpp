// Validation and canonical writing of mcp-servers.json, with one lock per file for read-modify-write.
#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "config_support.h"
#include "corvantis/core/files.h"
#include "corvantis/mcp/config.h"

namespace corvantis::mcp {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Object keys are ordered recursively, so the written text does not depend on the key order of the
// input.
Json cfg_sorted_copy(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& key : keys) out[key] = cfg_sorted_copy(value.at(key));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(cfg_sorted_copy(item));
    return out;
  }
  return value;
}

Json validated_entry(const std::string& name, const Json& entry) {
  if (name.empty()) throw McpFileError("server name must be a non-empty string");
  if (!entry.is_object()) throw McpFileError("server '" + name + "' config must be an object");
  std::vector<std::string> unknown;
  const auto& allowed = allowed_entry_keys();
  for (const auto& [key, _] : entry.items())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) unknown.push_back(key);
  if (!unknown.empty()) throw McpFileError("server '" + name + "' has unknown keys: " + quoted_key_list(unknown));
  auto enabled = entry.find("enabled");
  // A target is required unless enabled is present and falsy, so enabled set to 0 or "" also
  // counts as disabled.
  const bool needs_target = enabled == entry.end() || json_truthy(*enabled);
  auto truthy_key = [&entry](const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && json_truthy(*it);
  };
  // command and url are tested for truthiness, so an empty string does not count as a target.
  if (needs_target && !truthy_key("command") && !truthy_key("url"))
    throw McpFileError("server '" + name + "' needs either 'command' or 'url' (or 'enabled: false')");
  Json out = entry;
  if (auto args = entry.find("args"); args != entry.end()) {
    if (!args->is_array()) throw McpFileError("server '" + name + "' 'args' must be a list");
    Json texts = Json::array();
    // Every arg becomes text, nulls and objects included, so [1, true] becomes ["1", "true"].
    for (const Json& item : *args) texts.push_back(json_as_text(item));
    out["args"] = std::move(texts);
  }
  if (auto env = entry.find("env"); env != entry.end()) {
    if (!env->is_object()) throw McpFileError("server '" + name + "' 'env' must be an object");
    Json texts = Json::object();
    for (const auto& [key, value] : env->items())
      if (!value.is_null()) texts[key] = json_as_text(value);
    out["env"] = std::move(texts);
  }
  // Keys other than args and env, headers included, are copied as given.
  return out;
}

// One mutex per file for the life of the process; the map only grows by the few files in use.
std::mutex& file_lock(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  // Paths are keyed by their absolute, lexically normal form, so "a/../f" and "f" share one lock
  // but two links to the same file do not.
  const std::string key = fs::absolute(path, ec).lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  // Each mutex is held through a unique_ptr, so the returned reference stays valid when the map
  // rehashes.
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

WriteResult write_locked(const fs::path& path, const ValidatedDocument& validated, const BeforeWrite& before) {
  // The hook runs with the lock held and before the write, so an exception thrown from it stops
  // the write.
  if (before) before(path, validated.text);
  // Mode 0600 gives the owner read and write access only.
  core::atomic_write(path, validated.text, core::AtomicWriteOptions{.mode = 0600});
  return WriteResult{path.string(), validated.text.size(), validated.server_count};
}

}  // namespace

// Produces indented, key-sorted JSON ending in a newline.
std::string canonical_text(const Json& document) { return core::dump_json(cfg_sorted_copy(document), core::JsonStyle::Indented) + "\n"; }

ValidatedDocument validate_document(const Json& body) {
  if (!body.is_object()) throw McpFileError("body must be a JSON object");
  std::vector<std::string> unknown;
  for (const auto& [key, _] : body.items())
    if (key != "mcpServers" && key != "servers") unknown.push_back(key);
  if (!unknown.empty()) throw McpFileError("unknown top-level keys: " + quoted_key_list(unknown));
  const Json* map = raw_server_map(body);
  // When both keys are present, only the map chosen by raw_server_map is validated and written;
  // the other is dropped.
  if (map && !map->is_object()) throw McpFileError("mcpServers must be an object");
  Json servers = Json::object();
  if (map)
    for (const auto& [name, entry] : map->items()) servers[name] = validated_entry(name, entry);
  ValidatedDocument out;
  out.server_count = servers.size();
  out.document = Json{{"mcpServers", std::move(servers)}};
  out.text = canonical_text(out.document);
  // The size cap applies to the canonical text after sorting and indenting, not to the body as
  // received.
  if (out.text.size() > kMaxWrittenBytes)
    throw McpFileError("payload too large (" + std::to_string(out.text.size()) + " > " + std::to_string(kMaxWrittenBytes) +
                       " bytes)");
  return out;
}

WriteResult write_document(const fs::path& path, const Json& body, const BeforeWrite& before) {
  // Validation runs before the lock is taken, so a bad body never waits on other writers.
  ValidatedDocument validated = validate_document(body);
  std::lock_guard lock(file_lock(path));
  return write_locked(path, validated, before);
}

WriteResult update_document(const fs::path& path, const std::function<Json(const Json&)>& change,
                            const BeforeWrite& before, const std::optional<fs::path>& trusted_root) {
  // The lock covers the read, the change and the write, so two updates of one file cannot
  // interleave and lose an edit.
  std::lock_guard lock(file_lock(path));
  FileContent current = read_file_content(path, trusted_root);
  Json document = Json{{"mcpServers", Json::object()}};
  // A missing file starts from an empty mcpServers map. An existing file that is unreadable, not
  // valid JSON, or has a non-object server map aborts without writing anything.
  if (current.exists) {
    const Json* map = current.parsed() ? raw_server_map(current.document) : nullptr;
    if (!current.parsed() || (map && !map->is_object()))
      throw McpFileError("the existing " + path.string() + " is " +
                         (current.parsed() ? std::string("not an MCP configuration (its server map is not an object)")
                                           : current.problem) +
                         "; it was left unchanged");
    document = current.document;
  }
  // change receives the document as read, including a servers key if there is one, and its result
  // is validated like a new body.
  return write_locked(path, validate_document(change(document)), before);
}

}  // namespace corvantis::mcp
