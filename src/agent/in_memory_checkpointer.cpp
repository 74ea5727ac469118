/*
 * Keeps each thread's snapshots in a process-local list, oldest first, under one mutex. save
 * appends a snapshot whose parent is the previous one, save_writes attaches pending writes to a
 * saved snapshot, and latest, list and delete_thread read or drop a thread's list. Nothing
 * survives the process.
 */
#include "corvantis/agent/in_memory_checkpointer.h"

#include <cstdio>
#include <stdexcept>

namespace corvantis::agent {

std::string InMemoryCheckpointer::save(const std::string& thread_id, const AgentState& state,
                                       const std::vector<Message>&, const core::Json& metadata) {
  std::lock_guard lock(mutex_);
  char id[32];
  // One counter serves all threads, zero-padded to 20 digits so ids sort as text in save order:
  // the third save gives 00000000000000000003.
  std::snprintf(id, sizeof id, "%020llu", ++counter_);
  auto& snapshots = threads_[thread_id];
  Snapshot snapshot;
  snapshot.info.checkpoint_id = id;
  if (!snapshots.empty()) snapshot.info.parent_id = snapshots.back().info.checkpoint_id;
  snapshot.info.metadata = metadata;
  snapshot.state = state;
  snapshots.push_back(std::move(snapshot));
  return id;
}

void InMemoryCheckpointer::save_writes(const std::string& thread_id, const std::string& checkpoint_id,
                                       const std::vector<PendingWrite>& writes) {
  std::lock_guard lock(mutex_);
  // An unknown thread gets an empty list here and then reaches the throw; latest treats that empty
  // list as never saved.
  for (Snapshot& snapshot : threads_[thread_id]) {
    if (snapshot.info.checkpoint_id != checkpoint_id) continue;
    snapshot.pending_writes.insert(snapshot.pending_writes.end(), writes.begin(), writes.end());
    return;
  }
  throw std::runtime_error("no snapshot " + checkpoint_id + " in thread " + thread_id);
}

std::optional<Snapshot> InMemoryCheckpointer::latest(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  auto found = threads_.find(thread_id);
  if (found == threads_.end() || found->second.empty()) return std::nullopt;
  return found->second.back();
}

std::vector<SnapshotInfo> InMemoryCheckpointer::list(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  std::vector<SnapshotInfo> infos;
  auto found = threads_.find(thread_id);
  if (found == threads_.end()) return infos;
  // Walked in reverse so the newest comes first.
  for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) infos.push_back(it->info);
  return infos;
}

void InMemoryCheckpointer::delete_thread(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  threads_.erase(thread_id);
}

}  // namespace corvantis::agent
