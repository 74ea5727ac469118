// The conversation store: a snapshot of a thread's state after every node step, plus the pending
// writes of a step that paused, so that a thread can resume (also after a restart) and its history
// can be shown. Snapshot ids compare as text in creation order, also across restarts, so the newest
// snapshot has the largest id. The namespace is always "" for the agent graph.
//
// Implementations must be safe for concurrent use from several threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvantis/agent/agent_state.h"
#include "corvantis/core/json.h"

namespace corvantis::agent {

// A result a task of the step after a snapshot produced before the step stopped. The channel
// "__interrupt__" holds a pause value (the task id is then the paused tool call's id); other channels
// hold whatever the runtime needs to avoid re-running finished work on resume.
struct PendingWrite {
  std::string task_id;
  std::string channel;
  core::Json value;
};

struct SnapshotInfo {
  std::string checkpoint_id;
  std::optional<std::string> parent_id;
  core::Json metadata;  // {"source": "input"|"loop"|..., "step": n, "node": ...}
};

struct Snapshot {
  SnapshotInfo info;
  AgentState state;
  std::vector<PendingWrite> pending_writes;  // in the order they were saved
};

class Checkpointer {
 public:
  virtual ~Checkpointer() = default;

  // Saves `state` as the thread's newest snapshot and returns its id. `changed` holds the messages
  // this step appended or replaced; every other entry of state.messages equals what the thread's
  // previous snapshot held (implementations may store messages once and snapshots by reference).
  // Throws std::runtime_error when the database fails.
  virtual std::string save(const std::string& thread_id, const AgentState& state,
                           const std::vector<Message>& changed, const core::Json& metadata) = 0;
  // Ties `writes` to the snapshot `checkpoint_id` of the thread.
  virtual void save_writes(const std::string& thread_id, const std::string& checkpoint_id,
                           const std::vector<PendingWrite>& writes) = 0;
  // The newest snapshot with its pending writes, or nullopt for a thread never saved.
  virtual std::optional<Snapshot> latest(const std::string& thread_id) = 0;
  // The thread's snapshots, newest first.
  virtual std::vector<SnapshotInfo> list(const std::string& thread_id) = 0;
  // Deletes every snapshot, pending write and stored message of the thread; other threads untouched.
  virtual void delete_thread(const std::string& thread_id) = 0;
};

}  // namespace corvantis::agent
