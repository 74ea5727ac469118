// A conversation store that keeps every snapshot in memory, for tests and for runs that need no
// durability. Snapshot ids are zero-padded counters, so they sort as text in creation order.
//
// Thread-safe: one mutex guards all threads' snapshots.
#pragma once

#include <map>
#include <mutex>

#include "corvantis/agent/checkpointer.h"

namespace corvantis::agent {

class InMemoryCheckpointer : public Checkpointer {
 public:
  std::string save(const std::string& thread_id, const AgentState& state, const std::vector<Message>& changed,
                   const core::Json& metadata) override;
  void save_writes(const std::string& thread_id, const std::string& checkpoint_id,
                   const std::vector<PendingWrite>& writes) override;
  std::optional<Snapshot> latest(const std::string& thread_id) override;
  std::vector<SnapshotInfo> list(const std::string& thread_id) override;
  void delete_thread(const std::string& thread_id) override;

 private:
  std::mutex mutex_;
  unsigned long long counter_ = 0;
  std::map<std::string, std::vector<Snapshot>> threads_;  // oldest first
};

}  // namespace corvantis::agent
