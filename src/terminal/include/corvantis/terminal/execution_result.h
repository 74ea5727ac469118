// The record every synchronous or one-shot execution returns, whatever happened: failures are
// records with status "error" or "timeout", never exceptions. Plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvantis/core/json.h"

namespace corvantis::terminal {

struct CommandExecutionResponse {
  std::string command;  // as the caller passed it
  std::string output;
  int exit_code = -1;
  std::int64_t execution_time_ms = 0;
  std::string cwd;
  std::string session_id;
  std::string timestamp;  // local time when the record was built, ISO 8601 without zone
  std::string status;     // "completed", "timeout" or "error"
  std::optional<std::string> error;
  std::optional<bool> oneshot;

  // Every field in declaration order; absent optionals are null.
  core::Json to_json() const;
};

// A record stamped now. `error` is set for "timeout" and "error".
CommandExecutionResponse make_execution_record(std::string command, std::string session_id, std::string cwd,
                                               std::string status, std::string output, int exit_code,
                                               std::int64_t execution_time_ms,
                                               std::optional<std::string> error = std::nullopt);

// "error", empty output, exit code -1, time 0.
CommandExecutionResponse execution_error(std::string command, std::string session_id, std::string cwd, std::string error);

}  // namespace corvantis::terminal
