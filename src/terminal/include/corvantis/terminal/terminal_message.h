// The messages of the terminal WebSocket: one JSON object per text frame. Pure functions, safe from
// any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "corvantis/core/json.h"

namespace corvantis::terminal {

struct TerminalMessage {
  std::string session_id;
  std::string type;  // "input", "output", "resize", "create", "created", "destroy", "destroyed",
                     // "attach", "detach" or "error"
  std::optional<std::string> data;
  std::optional<int> cols;
  std::optional<int> rows;
};

// A value that is not a valid message; what() describes the problem.
class MessageFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Validates a parsed frame: an object with string `session_id` and `type` (one of the types above),
// optional string `data`, optional integer `cols` and `rows` (integers, floats without a fraction and
// decimal strings are accepted; null counts as absent). Other keys are ignored.
TerminalMessage parse_terminal_message(const core::Json& value);

// {"session_id": ..., "type": ..., "data": ...}
core::Json server_message(const std::string& session_id, const std::string& type, const std::string& data);

}  // namespace corvantis::terminal
