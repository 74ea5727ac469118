/*
 * Records which project MCP configuration files were approved, keyed by the project's canonical
 * root and the SHA-256 of the exact approved bytes, in one JSON file under the corvantis home.
 * approve_project_file rewrites that file whole, while project_file_approved and
 * approved_project_roots only read it. All three hold one process-wide mutex, so a
 * read-modify-write never interleaves with another read or write in this process.
 * referenced_secret_names collects placeholder names from the global files and from each approved
 * project file whose current bytes still match their approval; the readers turn exceptions into
 * "not approved" or a shorter list.
 */
#include "corvantis/mcp/trust.h"

#include <openssl/sha.h>

#include <algorithm>
#include <mutex>

#include "config_support.h"
#include "corvantis/core/files.h"
#include "corvantis/core/ids.h"
#include "corvantis/core/paths.h"
#include "corvantis/mcp/config.h"

namespace corvantis::mcp {

namespace fs = std::filesystem;
using core::Json;

namespace {

// A function-local static, so the mutex exists on first use; it serializes callers within this
// process only, not other processes sharing the file.
std::mutex& approvals_mutex() {
  static std::mutex mutex;
  return mutex;
}

// {"projects": {<canonical root>: <sha256 of the approved bytes>}}; an unusable file approves nothing.
Json read_approvals() {
  FileContent file = read_file_content(approvals_file());
  if (!file.parsed()) return Json::object();
  auto projects = file.document.find("projects");
  // A "projects" member of any other type is treated like a missing one.
  return projects != file.document.end() && projects->is_object() ? *projects : Json::object();
}

// Keeps names in first-seen order without duplicates; only string items of "args" and string
// values of "env" are scanned, and non-object server entries are skipped.
void add_placeholders_of(const FileContent& file, std::vector<std::string>& names) {
  if (!file.parsed()) return;
  auto add = [&names](const Json& value) {
    if (!value.is_string()) return;
    for (auto& name : placeholder_names(value.get<std::string>()))
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  const Json servers = server_map(file.document);
  for (const auto& [_, entry] : servers.items()) {
    if (!entry.is_object()) continue;
    if (auto args = entry.find("args"); args != entry.end() && args->is_array())
      for (const Json& item : *args) add(item);
    if (auto env = entry.find("env"); env != entry.end() && env->is_object())
      for (const auto& [_, value] : env->items()) add(value);
  }
}

}  // namespace

fs::path approvals_file() { return core::corvantis_home() / "mcp-approved.json"; }

// Hashes the raw bytes exactly as given, so any edit to a project file, even whitespace, stops it
// matching its approval.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return core::to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Re-approving a root replaces its old hash and keeps every other root; unlike the readers,
// failures here propagate to the caller.
void approve_project_file(const fs::path& project_root, std::string_view bytes) {
  std::lock_guard lock(approvals_mutex());
  Json projects = read_approvals();
  projects[canonical_root(project_root).string()] = sha256_hex(bytes);
  // The file is written with mode 0600 through atomic_write.
  core::atomic_write(approvals_file(), canonical_text(Json{{"projects", projects}}), core::AtomicWriteOptions{.mode = 0600});
}

// Approved only when the stored value is a string equal to the hash of these bytes; any exception
// on the way counts as not approved.
bool project_file_approved(const fs::path& project_root, std::string_view bytes) {
  try {
    std::lock_guard lock(approvals_mutex());
    Json projects = read_approvals();
    auto it = projects.find(canonical_root(project_root).string());
    return it != projects.end() && it->is_string() && it->get<std::string>() == sha256_hex(bytes);
  } catch (const std::exception&) {
    return false;
  }
}

// An exception mid-loop returns the roots gathered before it.
std::vector<fs::path> approved_project_roots() {
  std::vector<fs::path> roots;
  try {
    std::lock_guard lock(approvals_mutex());
    const Json projects = read_approvals();
    for (const auto& [root, _] : projects.items()) roots.emplace_back(root);
  } catch (const std::exception&) {
  }
  return roots;
}

// Scans the global loader file, then the global connections file, then each approved project;
// every project file is reread and its approval rechecked against those bytes, so names from a
// file edited since approval are left out. An exception ends the scan with the names found so far.
std::vector<std::string> referenced_secret_names() {
  std::vector<std::string> names;
  try {
    add_placeholders_of(read_file_content(loader_global_file()), names);
    add_placeholders_of(read_file_content(connections_global_file()), names);
    for (const fs::path& root : approved_project_roots()) {
      FileContent file = read_file_content(project_file(root), canonical_root(root));
      if (file.readable && project_file_approved(root, file.bytes)) add_placeholders_of(file, names);
    }
  } catch (const std::exception&) {
  }
  return names;
}

}  // namespace corvantis::mcp
