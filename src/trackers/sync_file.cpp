/*
 * Reads and merges a project's tracker sync file, a JSON document whose items array maps local ids
 * to tracker ids. The path goes through core::confine, so the file is only used when it resolves
 * inside the project root. merge_and_write takes a per-file mutex, loads the document, moves an
 * unreadable one aside rather than overwriting it, merges new rows by local_id and writes the
 * result. read_sync and find_external_id read without that lock, and the mutex only serialises
 * merges within one process.
 */
#include "corvantis/trackers/sync_file.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "corvantis/core/files.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"

namespace corvantis::trackers {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The cap is 64 MiB. load reads one byte beyond it, so an oversized file is detected rather than
// silently truncated.
constexpr std::size_t kMaxSyncFileBytes = 64 * 1024 * 1024;

// The one mutex per sync file that serialises its merges in this process. Entries are never removed:
// there is one per project pushed since start-up.
std::shared_ptr<std::mutex> merge_lock(const fs::path& file) {
  // map_mutex guards only the map. Each file's mutex is handed out by shared_ptr, so it is locked
  // after map_mutex is released.
  static std::mutex map_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(map_mutex);
  // Locks are keyed by the confined path string, so callers that reach the same resolved file
  // share one lock.
  auto& entry = locks[file.string()];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

bool is_sync_document(const Json& value) {
  return value.is_object() && value.contains("items") && value["items"].is_array();
}

bool is_row(const Json& row) { return row.is_object() && row.contains("local_id") && row["local_id"].is_string(); }

bool has_value(const Json& row, const char* key) {
  auto it = row.find(key);
  // Null and an empty string both count as no value.
  return it != row.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The file's path with links resolved, when it lies inside the project.
std::optional<fs::path> confined_sync_path(const fs::path& project_root) {
  return core::confine(project_root, fs::path("_bmad-output") / "tracker-sync.json");
}

enum class FileState { Missing, Usable, Unusable };

// The document at `file` (already confined), and whether it could be used.
std::pair<FileState, Json> load(const fs::path& file) {
  core::FilePrefix prefix;
  try {
    prefix = core::read_file_prefix(file, kMaxSyncFileBytes + 1);
  } catch (const std::system_error& e) {
    // Only a missing file is Missing. Any other read error makes the file Unusable, which
    // merge_and_write then renames aside.
    if (e.code() == std::errc::no_such_file_or_directory) return {FileState::Missing, empty_sync_document()};
    return {FileState::Unusable, empty_sync_document()};
  }
  // Non-regular files and files over the cap are unusable.
  if (!prefix.regular || prefix.size > kMaxSyncFileBytes) return {FileState::Unusable, empty_sync_document()};
  Json document = core::parse_json_or_discarded(prefix.data);
  // Valid JSON without an items array is unusable too.
  if (!is_sync_document(document)) return {FileState::Unusable, empty_sync_document()};
  return {FileState::Usable, std::move(document)};
}

// Renames an unusable sync file aside instead of overwriting what it held.
void keep_aside(const fs::path& file) {
  std::string stamp = core::iso_utc_millis_z(core::now());
  // Dashes and colons are stripped from the timestamp so it can sit in a file name.
  stamp = core::replace_all(core::replace_all(stamp, "-", ""), ":", "");
  fs::path aside = file;
  aside += ".corrupt-" + stamp;
  // If the name is taken, "-2", "-3" and so on are tried. symlink_status makes a dangling link
  // count as taken too.
  for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n) {
    aside = file;
    aside += ".corrupt-" + stamp + "-" + std::to_string(n);
  }
  // This rename throws on failure, which stops merge_and_write before anything is written.
  fs::rename(file, aside);
  core::log_line("[trackers] " + file.string() + " could not be read; kept as " + aside.filename().string());
}

// The rows of `items` by local id, in order; a later duplicate replaces an earlier one in its place.
std::vector<Json> merged_rows(const Json& items, const Json& new_rows) {
  // rows keeps first-seen order, and index maps each local_id to its slot in rows.
  std::vector<Json> rows;
  std::map<std::string, std::size_t> index;
  auto put = [&](const Json& row) {
    const std::string& id = row["local_id"].get_ref<const std::string&>();
    auto [it, added] = index.emplace(id, rows.size());
    if (added)
      rows.push_back(row);
    else
      rows[it->second] = row;
  };
  for (const auto& row : items)
    if (is_row(row)) put(row);
  // When new_rows is not an array, the existing rows come back unchanged apart from duplicates and
  // rows without an id being dropped.
  if (!new_rows.is_array()) return rows;
  for (const auto& row : new_rows) {
    if (!is_row(row)) continue;
    auto it = index.find(row["local_id"].get<std::string>());
    if (it == index.end()) {
      put(row);
      continue;
    }
    Json& existing = rows[it->second];
    // Example: existing {"local_id":"s1","external_id":"42"} merged with new
    // {"local_id":"s1","error":"timeout"} keeps external_id 42 and takes only the error.
    if (has_value(existing, "external_id") && !has_value(row, "external_id")) {
      // A failed re-push never erases the tracker id learned earlier.
      if (has_value(row, "error")) existing["error"] = row["error"];
      continue;
    }
    // Otherwise the new row's keys overwrite the old ones field by field, and keys absent from the
    // new row keep their old values.
    for (const auto& [key, value] : row.items()) existing[key] = value;
  }
  return rows;
}

}  // namespace

fs::path sync_path(const fs::path& project_root) { return project_root / "_bmad-output" / "tracker-sync.json"; }

Json empty_sync_document() { return Json{{"version", 1}, {"provider", nullptr}, {"items", Json::array()}}; }

Json read_sync(const fs::path& project_root) {
  auto file = confined_sync_path(project_root);
  // A path leading outside the project reads as an empty document, the same as a missing or
  // unusable file.
  if (!file) return empty_sync_document();
  return load(*file).second;
}

Json merge_and_write(const fs::path& project_root, const std::string& provider, const Json& new_rows) {
  std::error_code ec;
  // The error_code overload makes a stat failure read as "not a directory" instead of throwing a
  // filesystem error.
  if (!fs::is_directory(project_root, ec))
    throw std::runtime_error("tracker-sync.json: the project root " + project_root.string() + " is not a directory");
  auto file = confined_sync_path(project_root);
  if (!file) throw std::runtime_error("tracker-sync.json: " + sync_path(project_root).string() + " leads outside the project");
  // The lock is held through load, merge and write, so concurrent merges in this process cannot
  // drop each other's rows.
  auto lock_of_file = merge_lock(*file);
  std::lock_guard lock(*lock_of_file);

  auto [state, document] = load(*file);
  // Only an Unusable file is moved aside; a Missing one needs nothing before the write.
  if (state == FileState::Unusable) keep_aside(*file);
  // Any other top-level keys of a loaded document are kept as they were.
  document["version"] = 1;
  document["provider"] = provider;
  document["generated_at"] = core::iso_utc(core::now());
  document["items"] = merged_rows(document["items"], new_rows);

  // The file is written with mode 0644.
  core::atomic_write(*file, core::dump_json(document, core::JsonStyle::Indented, true) + "\n", core::AtomicWriteOptions{0644});
  return document;
}

Json sync_rows(const PushResult& result) {
  Json rows = Json::array();
  for (const auto& row : result.mappings) rows.push_back(to_json(row));
  return rows;
}

std::optional<std::string> find_external_id(const Json& document, const std::string& local_id) {
  if (!is_sync_document(document)) return std::nullopt;
  // Only the first row with a matching local_id decides; later duplicates are not consulted.
  for (const auto& row : document["items"]) {
    if (!is_row(row) || row["local_id"] != local_id) continue;
    auto id = row.find("external_id");
    if (id == row.end()) return std::nullopt;
    if (id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
    // A non-negative integer id is returned as its decimal text. Negative numbers and other types
    // give nullopt.
    if (id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0))
      return id->dump();  // a hand-edited file
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace corvantis::trackers
