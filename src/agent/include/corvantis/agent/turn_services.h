// The side services one streamed turn talks to besides the graph: the approval bridge, turn
// analytics, the turn snapshot cache and the event log's user stamp. None of them may fail a turn.
//
// Thread-safety: implementations are called from the stream's thread, concurrently for different
// streams, and must be safe for that. TurnSnapshotCache is internally synchronised.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvantis/agent/event_log.h"
#include "corvantis/agent/graph_cache.h"
#include "corvantis/core/json.h"

namespace corvantis::agent {

struct ApprovalContext {
  std::string thread_id;
  OptionalText project_id;
  OptionalText project_root;
};

// Registers an approval pause with the account service before the card reaches the user, returning
// the value plus `assignee_role` and `approval_id`; with nobody signed in, the value unchanged.
class ApprovalBridge {
 public:
  virtual ~ApprovalBridge() = default;
  virtual core::Json enrich(const core::Json& value, const ApprovalContext& context) = 0;
};

// Passes every approval through unchanged: the behaviour while nobody is signed in.
class PassThroughApprovals : public ApprovalBridge {
 public:
  core::Json enrich(const core::Json& value, const ApprovalContext&) override { return value; }
};

// Receives the analytics event of each finished turn.
class TurnAnalytics {
 public:
  virtual ~TurnAnalytics() = default;
  virtual void capture(const std::string& event, const core::Json& properties) = 0;
};

class NoTurnAnalytics : public TurnAnalytics {
 public:
  void capture(const std::string&, const core::Json&) override {}
};

// Thread id -> the thread's budget at the end of its last turn in this process; used only for the
// per-turn figures of turn analytics.
class TurnSnapshotCache {
 public:
  core::Json get(const std::string& thread_id) const;  // {} when absent
  void put(const std::string& thread_id, core::Json budget);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, core::Json> budgets_;
};

struct TurnServices {
  std::shared_ptr<GraphCache> graphs;
  std::shared_ptr<ApprovalBridge> approvals = std::make_shared<PassThroughApprovals>();
  std::shared_ptr<TurnAnalytics> analytics = std::make_shared<NoTurnAnalytics>();
  std::shared_ptr<TurnSnapshotCache> snapshots = std::make_shared<TurnSnapshotCache>();
  UserStamp user_stamp = identity_user_stamp;
};

}  // namespace corvantis::agent
