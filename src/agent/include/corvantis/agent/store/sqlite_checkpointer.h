// The conversation store over one SQLite file (normally checkpoints.db).
//
// Layout. `checkpoints` has one row per snapshot, keyed (thread_id, checkpoint_ns, checkpoint_id);
// `writes` holds pending writes keyed by the snapshot they follow. Messages are stored once each, in
// `messages` keyed (thread_id, checkpoint_ns, seq) where seq is the message's position in the thread
// (a replacement rewrites its row in place); a snapshot stores only its message count, its
// `summarized_messages` as references into the thread's messages (see summarized_refs.h), its budget,
// and version numbers of its `context` and of its project scope (project_id, project_root, language),
// whose values live in `channel_values` and are written again only when they change. Snapshots form
// a single line per thread, so a snapshot's parent is the thread's previous snapshot. A save writes
// the rows of the `changed` messages and of new positions; it also rewrites recent rows that hold
// another message than the state (left by another turn on the same thread).
//
// Only the newest snapshot of a thread is guaranteed to rebuild exactly: an older one shares the
// message rows, so a message replaced after it shows its newer content. The prune deletes only
// `checkpoints` and `writes` rows, and every snapshot needs only message rows below its count, so the
// newest snapshots always survive intact.
//
// Every save runs in one transaction on a WAL database with synchronous=NORMAL: a process killed at
// any point leaves the file consistent and each thread's newest snapshot complete (a power cut may
// lose the last few commits, never consistency).
//
// Thread-safe: one connection, serialised by an internal mutex.
#pragma once

#include <filesystem>
#include <memory>

#include "corvantis/agent/checkpointer.h"

namespace corvantis::agent {

class SqliteCheckpointer : public Checkpointer {
 public:
  // Opens (creating when missing) the database and its tables. Throws sqlite::SqliteError.
  explicit SqliteCheckpointer(const std::filesystem::path& path);
  ~SqliteCheckpointer() override;
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  std::string save(const std::string& thread_id, const AgentState& state, const std::vector<Message>& changed,
                   const core::Json& metadata) override;
  // Throws std::invalid_argument when the thread has no snapshot `checkpoint_id`.
  void save_writes(const std::string& thread_id, const std::string& checkpoint_id,
                   const std::vector<PendingWrite>& writes) override;
  std::optional<Snapshot> latest(const std::string& thread_id) override;
  std::vector<SnapshotInfo> list(const std::string& thread_id) override;
  void delete_thread(const std::string& thread_id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide conversation store at checkpoint_path(), opened on the first call and kept for the
// life of the process. Throws when it cannot be opened (a later call tries again). Safe from any thread.
Checkpointer& get_checkpointer();

}  // namespace corvantis::agent
