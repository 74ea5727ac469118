// How the bmad command-line tool is found and run: the location rules, the plain run (exit code and
// both streams) and the JSON run (parsed standard output, FrameworkError on a non-zero exit), and the
// shell quoting used in failure messages. The tool always gets an argument vector, never a shell
// command line, and a user's value in it is never one the tool could read as an option
// (checked_value below).
//
// BmadInvocation is immutable after construction: safe for concurrent use from any thread. Each run
// copies the process environment at the moment it starts.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::framework {

// Where the tool is and what starts it.
struct BmadLocation {
  std::string tool;                      // an existing path, or the bare name "bmad" looked up on PATH
  std::optional<std::string> runtime;    // CORVANTIS_NODE_BIN; used only for a tool ending in ".js"
};

// Lookup order: CORVANTIS_BMAD_BIN when it names an existing path; <CORVANTIS_BMAD_BUNDLED_DIR>/cli.js
// when that file exists; the tool's cli.js in a development checkout; "bmad" when PATH has one; the
// `bmad` executable in `own_dir` (the directory of the backend's executable: the embedded stand-in
// tool that ships beside it); else the bare name "bmad".
BmadLocation locate_bmad(const std::filesystem::path& own_dir);
// The directory of the running executable (from /proc/self/exe); empty when unknown.
std::filesystem::path own_executable_dir();

// Bare when non-empty and made only of ASCII letters, digits and @%+=:,./-_ ; otherwise in single
// quotes, each single quote written as '"'"'.
std::string shell_quote(const std::string& argument);
// Each argument quoted, joined by single spaces.
std::string shell_join(const std::vector<std::string>& arguments);

// The returncode of a FrameworkError for a value refused before any run; routes answer it as 400.
inline constexpr int kRefusedValueCode = 400;

// `value` itself, when the tool can only read it as a value. A value that begins with '-' (a slug
// "--purge-files", a name "--help") could be read as one of the tool's options, wherever it stands in
// the argument vector, so it is refused with FrameworkError "invalid <what>: must not begin with '-'"
// and returncode kRefusedValueCode, before anything runs. Every name, slug, path and identifier a
// caller passes goes through here; text the tool only records (descriptions, notes, an approver's
// address, artifact paths, deployment details) stands after its own flag and is passed as it is.
const std::string& checked_value(std::string_view what, const std::string& value);
const std::optional<std::string>& checked_value(std::string_view what, const std::optional<std::string>& value);

// The tool could not be started at all (not found, not executable). Not a FrameworkError: callers
// answer it as an internal error.
class BmadStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BmadRunResult {
  int exit_code = 0;      // negative signal number when the tool was killed by a signal
  std::string out;        // UTF-8, invalid bytes replaced
  std::string err;
};

class BmadInvocation {
 public:
  explicit BmadInvocation(BmadLocation location);

  const BmadLocation& location() const { return location_; }
  // The full argument vector: [runtime,] tool, arguments.
  std::vector<std::string> command_line(const std::vector<std::string>& arguments) const;

  // Runs with the whole environment plus BMAD_SECRETS_PROVIDER=keyring, writing `stdin_text` to the
  // tool's standard input when given. Waits without a time limit. Throws BmadStartError.
  BmadRunResult run_plain(const std::vector<std::string>& arguments,
                          const std::optional<std::string>& stdin_text = std::nullopt) const;

  // Appends --json and runs plainly. On a non-zero exit throws FrameworkError "bmad <quoted args>
  // failed: <trimmed stderr>" with the exit code. Otherwise the parsed standard output: null when
  // empty, the raw (trimmed) text as a JSON string when it is not JSON.
  core::Json run_json(std::vector<std::string> arguments) const;

  // The environment of a run: the process environment with `overrides` set.
  static std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides);

 private:
  BmadLocation location_;
};

}  // namespace corvantis::framework
