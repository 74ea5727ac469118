// Executors turn one chat or resume request into the turn's Server-Sent Events. Every executor
// produces the same event schema (token, tool_call, tool_result, tool_log, interrupt, budget, error,
// done). GraphExecutor runs the in-process agent graph; the registry chooses an executor by name.
//
// Thread-safety: an executor instance serves one request. ExecutorRegistry is safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvantis/agent/turn_services.h"
#include "corvantis/core/json.h"
#include "corvantis/http/sse.h"

namespace corvantis::agent {

struct ExecutorRequest {
  std::string thread_id;
  // A new turn: {"messages": [human message JSON], "language": ...}, or {"language": ...} alone.
  std::optional<core::Json> inputs;
  // When set and not null, the turn resumes the thread's pause with this value.
  std::optional<core::Json> resume_value;
  OptionalText project_id;
  OptionalText project_root;
  // Requested by the thread's stop route: the turn is cancelled and ends with done {"stopped": true}.
  std::stop_token stop;
  // Frees the thread for its next turn. Called once the turn's outcome is settled, just before its
  // last event, so a client that answers that event at once is not refused.
  std::function<void()> release_thread;
};

class ExecutorAdapter {
 public:
  virtual ~ExecutorAdapter() = default;
  virtual std::string name() const = 0;
  // Writes the turn's events to `stream`; returns when the turn ended or the client went away.
  virtual void stream(const ExecutorRequest& request, http::SseStream& stream) = 0;
};

class GraphExecutor : public ExecutorAdapter {
 public:
  explicit GraphExecutor(TurnServices services) : services_(std::move(services)) {}
  std::string name() const override { return "graph"; }
  void stream(const ExecutorRequest& request, http::SseStream& stream) override;

 private:
  TurnServices services_;
};

using ExecutorFactory = std::function<std::unique_ptr<ExecutorAdapter>()>;

class ExecutorRegistry {
 public:
  // The registry starts with `graph_factory` under the key "graph".
  explicit ExecutorRegistry(ExecutorFactory graph_factory);

  // A fresh executor for `name`, else CORVANTIS_EXECUTOR, else "graph" (trimmed, lowercased). An
  // unknown key prints a warning on standard error and gives the default executor.
  std::unique_ptr<ExecutorAdapter> get_executor(const std::optional<std::string>& name = std::nullopt) const;
  void register_executor(const std::string& name, ExecutorFactory factory);
  std::vector<std::string> list_executors() const;  // sorted

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ExecutorFactory> factories_;
};

}  // namespace corvantis::agent
