/*
 * Finds the bmad command-line tool and runs it as a child process. locate_bmad picks the tool from
 * environment overrides, development paths or a copy beside this executable. BmadInvocation puts a
 * JavaScript runtime first when the tool is a .js file. run_plain passes a full copy of the
 * environment with the secrets provider forced to keyring, and repairs both output streams to
 * UTF-8. run_json appends --json, turns a non-zero exit into a FrameworkError quoting the
 * shell-quoted command and stderr, and parses stdout.
 */
#include "corvantis/framework/bmad_invocation.h"

#include <unistd.h>

#include <system_error>

#include "corvantis/core/env.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/framework_error.h"
#include "bmad_output.h"

namespace corvantis::framework {
namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool ends_with_js(const std::string& tool) { return tool.size() >= 3 && tool.compare(tool.size() - 3, 3, ".js") == 0; }

bool bare_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Letters, digits and these characters make up a word that run_json's error message shows
  // without quotes.
  return std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

}  // namespace

// Resolves /proc/self/exe. On failure it returns an empty path, which turns off the last fallback
// in locate_bmad.
fs::path own_executable_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

BmadLocation locate_bmad(const fs::path& own_dir) {
  // Defaults to the bare name "bmad" and takes the runtime from CORVANTIS_NODE_BIN. The first
  // source whose path exists wins.
  BmadLocation location{"bmad", core::Env::get("CORVANTIS_NODE_BIN")};
  if (auto bin = core::Env::get("CORVANTIS_BMAD_BIN"); bin && path_exists(*bin)) {
    location.tool = *bin;
  } else if (auto dir = core::Env::get("CORVANTIS_BMAD_BUNDLED_DIR"); dir && path_exists(fs::path(*dir) / "cli.js")) {
    location.tool = (fs::path(*dir) / "cli.js").string();
  } else if (path_exists(CORVANTIS_BMAD_DEV_CLI_1)) {
    location.tool = CORVANTIS_BMAD_DEV_CLI_1;
  } else if (path_exists(CORVANTIS_BMAD_DEV_CLI_2)) {
    location.tool = CORVANTIS_BMAD_DEV_CLI_2;
  } else if (!core::which("bmad") && !own_dir.empty() && is_executable_file(own_dir / "bmad")) {
    location.tool = (own_dir / "bmad").string();
  }
  return location;
}

std::string shell_quote(const std::string& argument) {
  bool bare = !argument.empty();
  for (char c : argument) bare = bare && bare_safe(c);
  if (bare) return argument;
  // Each single quote closes the quoting, adds a double-quoted quote and reopens it, so it's
  // becomes 'it'"'"'s'. An empty argument becomes ''.
  return "'" + core::replace_all(argument, "'", "'\"'\"'") + "'";
}

std::string shell_join(const std::vector<std::string>& arguments) {
  std::vector<std::string> quoted;
  quoted.reserve(arguments.size());
  for (const auto& a : arguments) quoted.push_back(shell_quote(a));
  return core::join(quoted, " ");
}

const std::string& checked_value(std::string_view what, const std::string& value) {
  if (!value.empty() && value.front() == '-')
    throw FrameworkError("invalid " + std::string(what) + ": must not begin with '-'", kRefusedValueCode);
  return value;
}

const std::optional<std::string>& checked_value(std::string_view what, const std::optional<std::string>& value) {
  if (value) checked_value(what, *value);
  return value;
}

BmadInvocation::BmadInvocation(BmadLocation location) : location_(std::move(location)) {}

std::vector<std::string> BmadInvocation::command_line(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 2);
  // The runtime goes first only when one is configured and the tool ends in .js; otherwise the
  // tool is run directly.
  if (location_.runtime && ends_with_js(location_.tool)) argv.push_back(*location_.runtime);
  argv.push_back(location_.tool);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

std::vector<std::string> BmadInvocation::environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (auto& [name, value] : core::Env::snapshot()) {
    bool overridden = false;
    // A name listed in overrides replaces the inherited variable of the same name, so the child
    // never gets two entries for one name.
    for (const auto& o : overrides) overridden = overridden || o.first == name;
    if (!overridden) env.push_back(name + "=" + value);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

BmadRunResult BmadInvocation::run_plain(const std::vector<std::string>& arguments,
                                        const std::optional<std::string>& stdin_text) const {
  core::ProcessOptions options;
  options.argv = command_line(arguments);
  options.env = environment_with({{"BMAD_SECRETS_PROVIDER", "keyring"}});
  // The tool must never wait for a terminal: without text its standard input is the null device.
  options.stdin_data = stdin_text;
  core::ProcessResult result = core::run_process(options);
  // Failing to start throws BmadStartError, which is separate from the tool exiting with an error.
  if (!result.started) throw BmadStartError(result.error);
  // A death by signal is reported as the negated signal number, e.g. -9 for SIGKILL, which keeps
  // it apart from ordinary non-negative exit codes.
  return BmadRunResult{result.signal != 0 ? -result.signal : result.exit_code, core::utf8_replace(result.out),
                       core::utf8_replace(result.err)};
}

core::Json BmadInvocation::run_json(std::vector<std::string> arguments) const {
  // arguments is taken by value so --json can be appended; the flag also shows in the error
  // message.
  arguments.push_back("--json");
  BmadRunResult result = run_plain(arguments);
  if (result.exit_code != 0)
    throw FrameworkError("bmad " + shell_join(arguments) + " failed: " + std::string(core::trim(result.err)),
                         result.exit_code);
  return tool_json_output(result.out);
}

// Empty output gives JSON null. Output that is not JSON comes back as a JSON string holding the
// trimmed text instead of failing.
core::Json tool_json_output(std::string_view out) {
  const std::string_view text = core::trim(out);
  if (text.empty()) return nullptr;
  core::Json parsed = core::parse_json_or_discarded(text);
  return parsed.is_discarded() ? core::Json(std::string(text)) : parsed;
}

}  // namespace corvantis::framework
