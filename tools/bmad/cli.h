// What every command shares: the parsed command line, how results and failures are printed, and the
// exit-code convention (0 success, 1 failure, 2 malformed command line).
//
// With --json a command prints exactly one JSON document on standard output (a failure prints
// {"error": ...}); progress and failure messages go to standard error. Secret values are never
// printed except by `secrets export`.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "args.h"
#include "corvantis/core/json.h"

namespace bmad {

using corvantis::core::Json;

// A failure of a command: its message goes to standard error and, with --json, into the error object
// together with `fields`.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message, Json fields = Json::object(), int exit_code = 1)
      : std::runtime_error(message), fields_(std::move(fields)), exit_code_(exit_code) {}
  const Json& fields() const { return fields_; }
  int exit_code() const { return exit_code_; }

 private:
  Json fields_;
  int exit_code_;
};

struct Context {
  Arguments args;
  bool json = false;
};

// Prints a command's result: one compact JSON line with --json, else indented JSON or `text`.
void print_result(const Context& context, const Json& value, const std::optional<std::string>& text = std::nullopt);
// One progress line on standard error.
void progress(const std::string& line);
// Current time, UTC, ISO 8601.
std::string now_text();

// Runs the tool on its arguments (argv without the program name); returns the exit code.
int run_tool(const std::vector<std::string>& argv);

}  // namespace bmad
