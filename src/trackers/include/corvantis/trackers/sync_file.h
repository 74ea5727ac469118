// The project file _bmad-output/tracker-sync.json: which local plan item became which tracker item,
// kept across pushes (a row never loses a tracker id it once had) and committed with the project, so
// every user of the project sees the same mapping.
//
// The file travels with a repository and is read as untrusted input: an `_bmad-output` (or the file
// itself) that leads outside the project through a symbolic link is neither read nor written.
//
// Thread-safe: merges of one file are serialised inside the process (the explicit push, the push
// after sign-off and the agent's tools may run at once), and every write replaces the file in one
// rename through a uniquely named temporary file, so readers always see a whole document.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "corvantis/core/json.h"
#include "corvantis/trackers/records.h"

namespace corvantis::trackers {

// <project_root>/_bmad-output/tracker-sync.json
std::filesystem::path sync_path(const std::filesystem::path& project_root);

// {"version": 1, "provider": null, "items": []}
core::Json empty_sync_document();

// The document, or the empty document when the file is missing, unreadable, not valid JSON, not an
// object with an `items` list, or outside the project.
core::Json read_sync(const std::filesystem::path& project_root);

// Merges `new_rows` (a list of row objects) into the file and writes it; returns the written document.
// Sets `version` 1, `provider` and `generated_at`; rows are matched by `local_id`, unknown keys kept;
// a row with a tracker id keeps it when the new row has none (only a non-empty new `error` is copied
// onto it). A file that exists but cannot be read as a sync document is first renamed aside to
// "tracker-sync.json.corrupt-<UTC stamp>", so nothing it held is lost.
// Throws std::runtime_error when the project root is not a directory or `_bmad-output` leads outside
// the project, std::system_error when the file cannot be written.
core::Json merge_and_write(const std::filesystem::path& project_root, const std::string& provider,
                           const core::Json& new_rows);

// One row per entry of the result's mappings, in their order: local_id, external_id, url, kind,
// skipped, error.
core::Json sync_rows(const PushResult& result);

// The `external_id` of the first row whose `local_id` is `local_id`, when it is a non-empty string
// (or a non-negative integer, given as its decimal text).
std::optional<std::string> find_external_id(const core::Json& document, const std::string& local_id);

}  // namespace corvantis::trackers
