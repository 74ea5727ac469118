// The checkpoint prune: keeps the newest `retain` snapshots of every (thread_id, checkpoint_ns) group
// with their pending writes, deletes older ones in one transaction, then compacts the file. Message
// rows and channel values are left alone: the snapshots that remain still need them.
//
// prune_checkpoints() opens its own connection (30 s busy timeout), so it may run on a worker thread
// while the checkpointer is in use; SQLite's locking makes the two, and two prunes, wait for each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "corvantis/core/json.h"

namespace corvantis::agent {

inline constexpr long long DEFAULT_RETAIN_PER_THREAD = 50;

struct PruneResult {
  std::int64_t threads_seen = 0;
  std::int64_t checkpoints_before = 0;
  std::int64_t checkpoints_after = 0;
  std::int64_t writes_before = 0;
  std::int64_t writes_after = 0;
  std::int64_t bytes_before = 0;
  std::int64_t bytes_after = 0;
  double duration_seconds = 0;
  std::optional<std::string> skipped_reason;  // "db_not_found" or "disabled"

  std::int64_t bytes_freed() const;   // bytes_before - bytes_after, never below 0
  std::int64_t rows_dropped() const;  // checkpoints and writes deleted
  // Keys in the order clients expect; duration rounded to 3 decimals.
  core::Json to_json() const;
};

// CORVANTIS_CHECKPOINT_RETAIN_PER_THREAD, trimmed: empty or not an integer gives 50, an integer is
// clamped at 0 (0 disables pruning).
long long retain_per_thread();

// Prunes the database at `db_path` (default checkpoint_path()) keeping `retain` snapshots per group
// (default retain_per_thread()). A missing file gives "db_not_found"; a retention of 0 or less gives
// "disabled" without opening the database. Throws sqlite::SqliteError on a database failure; a failure
// during the deletes rolls them all back, one during the compaction leaves them committed. Blocking.
PruneResult prune_checkpoints(std::optional<std::filesystem::path> db_path = std::nullopt,
                              std::optional<long long> retain = std::nullopt);

}  // namespace corvantis::agent
