// Tools the model can call. A tool gets its parsed arguments and a context for the call, and returns
// its result: a JSON object (expected failures as {"error": ...}) or a string. Unexpected failures
// may throw; the tools node turns them into a tool result carrying the error text.
//
// A tool may pause the thread by calling ctx.interrupt(value): the first time, that throws
// GraphInterrupt and the run stops with the pause saved; when the thread is resumed, the tool runs
// again from its start and the same interrupt() call returns the resume value.
//
// Implementations must be safe for concurrent invoke() calls (one compiled graph serves every thread
// of its project).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "corvantis/agent/chat_model.h"
#include "corvantis/core/json.h"

namespace corvantis::agent {

struct ToolContext {
  std::string thread_id;
  std::string tool_call_id;
  std::string tool_name;
  std::optional<std::string> project_id;
  std::optional<std::string> project_root;
  // Streams a custom record (a {"kind": "tool_log", ...} map) to the turn's observer.
  std::function<void(const core::Json& record)> emit;
  // Pauses the thread; returns the resume value when the run is resumed (see above).
  std::function<core::Json(const core::Json& value)> interrupt;
  // True when this run of the call is its resumption after a pause: the next interrupt() returns the
  // resume value the user gave instead of pausing.
  bool resuming = false;
  std::stop_token stop;
};

// Raised through a tool to pause the run; carries the pause value.
class GraphInterrupt : public std::exception {
 public:
  explicit GraphInterrupt(core::Json value) : value_(std::move(value)) {}
  const core::Json& value() const { return value_; }
  const char* what() const noexcept override { return "graph interrupted"; }

 private:
  core::Json value_;
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolDefinition definition() const = 0;
  virtual core::Json invoke(const core::Json& args, ToolContext& ctx) = 0;
};

using ToolSet = std::vector<std::shared_ptr<Tool>>;

}  // namespace corvantis::agent
