// The tracker mapping, _bmad-output/tracker-sync.json: any bytes as that file of a temporary project,
// read (read_sync, find_external_id) and then merged with a push's rows (merge_and_write) as the
// push does, checking that the merge loses nothing the file held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "corvantis/core/json.h"
#include "corvantis/trackers/sync_file.h"
#include "fuzz_support.h"
#include "project_files_support.h"

namespace {

using namespace corvantis;
namespace fs = std::filesystem;
using core::Json;

// Holds one scratch directory for the whole run, with the project root inside it; `set_aside`
// lists every entry of `_bmad-output` except `tracker-sync.json`, which the merge must leave
// alone.
struct SyncProject {
  fuzz::ScratchDir scratch{"sync"};
  fs::path root = scratch.path() / "project";
  // Everything in _bmad-output but the sync file: what the merge kept aside.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root / "_bmad-output"))
      if (entry.path().filename() != "tracker-sync.json") found.push_back(entry.path());
    return found;
  }
};

// The static instance creates the scratch directory once and shares it across inputs. Each input
// overwrites the sync file and deletes the set-aside copies at the end, so the next input starts
// with only the sync file present.
SyncProject& project() {
  static SyncProject instance;
  return instance;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A row counts only if it is an object with a string `local_id`. Junk entries in `items` are
// skipped by every check instead of failing one.
bool is_row(const Json& row) { return row.is_object() && row.contains("local_id") && row["local_id"].is_string(); }

// Scans `items` in order and returns the first row with the given id. The pointer is valid only
// while `document` lives.
const Json* row_of(const Json& document, const std::string& local_id) {
  for (const Json& row : document["items"])
    if (is_row(row) && row["local_id"] == local_id) return &row;
  return nullptr;
}

// An id that is present but null or "" counts as no value. For example, `{"external_id": ""}`
// makes the S-2 check skip.
bool has_value(const Json& row, const char* key) {
  return row.contains(key) && !row[key].is_null() && row[key] != "";
}

// A push's rows: one that finds its tracker item, one that failed, one new.
const Json& pushed_rows() {
  // The rows are built once. S-1 and E-9 carry tracker ids; S-2 has a null id plus an error, as a
  // failed push would report it.
  static const Json rows = Json::array({Json{{"local_id", "S-1"}, {"external_id", "101"}, {"kind", "story"}},
                                        Json{{"local_id", "S-2"}, {"external_id", nullptr}, {"error", "boom"}},
                                        Json{{"local_id", "E-9"}, {"external_id", "900"}, {"kind", "epic"}}});
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SyncProject& sync = project();
  const std::string bytes(fuzz::as_text(data, size));
  // The fuzz bytes become the sync file, replacing the previous input's file.
  const fs::path file = trackers::sync_path(sync.root);
  fuzz::write_file(file, bytes);

  // Whatever the bytes are, reading must give an object with an `items` array.
  const Json before = trackers::read_sync(sync.root);
  fuzz::require(before.is_object() && before.contains("items") && before["items"].is_array(),
                "the document read has an items list");
  (void)core::dump_json(before);  // the GET answers it as it is
  // A set, so duplicate local ids in the file are checked once.
  std::set<std::string> ids;
  for (const Json& row : before["items"]) {
    if (!is_row(row)) continue;
    const std::string& id = row["local_id"].get_ref<const std::string&>();
    ids.insert(id);
    if (auto external = trackers::find_external_id(before, id)) fuzz::require(!external->empty(), "an external id is not empty");
  }

  const Json after = trackers::merge_and_write(sync.root, "fuzz-tracker", pushed_rows());
  fuzz::require(trackers::read_sync(sync.root) == after, "the merged document is what the file holds");
  fuzz::require(after["version"] == 1 && after["provider"] == "fuzz-tracker", "the merge stamps version and provider");
  for (const std::string& id : ids) fuzz::require(row_of(after, id) != nullptr, "every row of the file survives the merge");
  for (const Json& row : pushed_rows()) fuzz::require(row_of(after, row["local_id"]) != nullptr, "every pushed row is kept");
  if (const Json* old = row_of(before, "S-2"); old && has_value(*old, "external_id"))
    fuzz::require((*row_of(after, "S-2"))["external_id"] == (*old)["external_id"], "a failed re-push keeps the tracker id");

  const std::vector<fs::path> aside = sync.set_aside();
  // The bytes are parsed on their own to decide whether the file was a usable document. Exactly
  // one aside copy is expected when it was not, and none when it was.
  const Json parsed = core::parse_json_or_discarded(bytes);
  const bool usable = parsed.is_object() && parsed.contains("items") && parsed["items"].is_array();
  fuzz::require(aside.size() == (usable ? 0u : 1u), "a file that is no sync document is kept aside before the write");
  for (const fs::path& kept : aside) {
    fuzz::require(read_all(kept) == bytes, "a file kept aside holds the bytes it had");
    fs::remove(kept);
  }
  return 0;
}
