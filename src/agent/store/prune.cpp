/*
 * Trims the checkpoint database so that each (thread_id, checkpoint_ns) group keeps only its
 * newest `retain` snapshots, along with their writes. It then compacts the file and reports row
 * counts, file sizes and elapsed time. The run is skipped, with a reason, when the file is missing
 * or retention is not positive. Otherwise it counts, deletes in one transaction, counts again,
 * runs VACUUM and truncates the WAL so the file size reflects the compaction.
 */
#include "corvantis/agent/store/prune.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "corvantis/agent/store/sqlite.h"
#include "corvantis/agent/store/store_paths.h"
#include "corvantis/core/env.h"

namespace corvantis::agent {

using core::Json;

namespace {

struct Group {
  std::string thread_id;
  std::string checkpoint_ns;
  long long rows = 0;
};

// A stat failure reads as 0 bytes rather than throwing.
std::int64_t size_on_disk(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

std::vector<Group> list_groups(sqlite::Connection& db) {
  std::vector<Group> groups;
  sqlite::Statement query =
      db.prepare("SELECT thread_id, checkpoint_ns, count(*) FROM checkpoints GROUP BY thread_id, checkpoint_ns");
  while (query.step()) groups.push_back({query.text(0), query.text(1), query.integer(2)});
  return groups;
}

// Deletes, in one transaction, every snapshot older than the group's retain-th newest, and its writes.
void delete_old(sqlite::Connection& db, const std::vector<Group>& groups, long long retain) {
  sqlite::Transaction transaction(db);
  // OFFSET retain-1 picks the retain-th newest id. Example: retain 3 with ids a<b<c<d<e picks c,
  // so a and b are deleted. This relies on ids sorting by time as strings.
  sqlite::Statement cutoff = db.prepare(
      "SELECT checkpoint_id FROM checkpoints WHERE thread_id = ?1 AND checkpoint_ns = ?2 "
      "ORDER BY checkpoint_id DESC LIMIT 1 OFFSET ?3");
  sqlite::Statement drop_checkpoints = db.prepare(
      "DELETE FROM checkpoints WHERE thread_id = ?1 AND checkpoint_ns = ?2 AND checkpoint_id < ?3");
  sqlite::Statement drop_writes =
      db.prepare("DELETE FROM writes WHERE thread_id = ?1 AND checkpoint_ns = ?2 AND checkpoint_id < ?3");
  for (const Group& group : groups) {
    // Groups at or under the limit are left untouched.
    if (group.rows <= retain) continue;
    std::string oldest_kept;
    {
      sqlite::StatementScope scope(cutoff);
      cutoff.bind(1, group.thread_id).bind(2, group.checkpoint_ns).bind(3, retain - 1);
      // A group that has shrunk to under `retain` rows since it was counted yields no row and is
      // skipped.
      if (!cutoff.step()) continue;
      oldest_kept = cutoff.text(0);
    }
    drop_checkpoints.bind(1, group.thread_id).bind(2, group.checkpoint_ns).bind(3, oldest_kept).run();
    // Writes use the same cutoff, so the writes of kept snapshots survive.
    drop_writes.bind(1, group.thread_id).bind(2, group.checkpoint_ns).bind(3, oldest_kept).run();
  }
  // An exception before this point makes the Transaction destructor roll back, so no group is left
  // half pruned.
  transaction.commit();
}

}  // namespace

// Clamped at 0, so a file that grew is reported as 0 freed rather than a negative number.
std::int64_t PruneResult::bytes_freed() const { return std::max<std::int64_t>(0, bytes_before - bytes_after); }

std::int64_t PruneResult::rows_dropped() const {
  return (checkpoints_before - checkpoints_after) + (writes_before - writes_after);
}

Json PruneResult::to_json() const {
  return Json{{"threads_seen", threads_seen},
              {"checkpoints_before", checkpoints_before},
              {"checkpoints_after", checkpoints_after},
              {"writes_before", writes_before},
              {"writes_after", writes_after},
              {"bytes_before", bytes_before},
              {"bytes_after", bytes_after},
              {"bytes_freed", bytes_freed()},
              {"rows_dropped", rows_dropped()},
              {"duration_seconds", std::round(duration_seconds * 1000.0) / 1000.0},
              {"skipped_reason", skipped_reason ? Json(*skipped_reason) : Json(nullptr)}};
}

long long retain_per_thread() {
  // Negative settings become 0, which disables pruning.
  return std::max(0LL, core::Env::integer("CORVANTIS_CHECKPOINT_RETAIN_PER_THREAD", DEFAULT_RETAIN_PER_THREAD));
}

PruneResult prune_checkpoints(std::optional<std::filesystem::path> db_path, std::optional<long long> retain) {
  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  std::filesystem::path path = db_path ? *db_path : checkpoint_path();
  // An explicit retain overrides the environment setting.
  long long keep = retain ? *retain : retain_per_thread();
  PruneResult result;
  if (!std::filesystem::exists(path)) {
    result.skipped_reason = "db_not_found";
    result.duration_seconds = elapsed();
    return result;
  }
  // Both sizes start equal so that skipped runs report no change.
  result.bytes_before = result.bytes_after = size_on_disk(path);
  if (keep <= 0) {
    result.skipped_reason = "disabled";
    result.duration_seconds = elapsed();
    return result;
  }
  {
    // create=false stops a prune from creating a database. The 30-second busy timeout lets it wait
    // for other writers.
    sqlite::Connection db(path, {.busy_timeout = std::chrono::seconds(30), .create = false});
    db.enable_wal();
    result.checkpoints_before = db.scalar("SELECT count(*) FROM checkpoints");
    result.writes_before = db.scalar("SELECT count(*) FROM writes");
    std::vector<Group> groups = list_groups(db);
    result.threads_seen = static_cast<std::int64_t>(groups.size());
    delete_old(db, groups, keep);
    result.checkpoints_after = db.scalar("SELECT count(*) FROM checkpoints");
    result.writes_after = db.scalar("SELECT count(*) FROM writes");
    db.exec("VACUUM");
    // In WAL mode the compacted pages reach the main file only at a checkpoint.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // The connection has closed by now, so this measures the file after the WAL was truncated.
  result.bytes_after = size_on_disk(path);
  result.duration_seconds = elapsed();
  return result;
}

}  // namespace corvantis::agent
