/*
 * Runs the project's hook scripts before a tool call and turns their outcome into an allow or
 * block decision. HookRunner::run reads the hook index under the project root on every call and
 * keeps the entries subscribed to the event. Each entry's script goes to bash or PowerShell, with
 * the tool input as JSON on stdin. The first entry that blocks ends the loop, while an entry that
 * cannot be matched, resolved or found allows. blocked_result shapes a blocking decision into the
 * JSON a tool call returns in place of its result.
 */
#include "corvantis/agent/tools/hook_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "corvantis/core/env.h"
#include "corvantis/core/files.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;
namespace fs = std::filesystem;

namespace {

// Fixed Windows install locations, tried in order only after the override variable and a PATH
// search found nothing.
const char* const kGitBashPaths[] = {R"(C:\Program Files\Git\bin\bash.exe)", R"(C:\Program Files (x86)\Git\bin\bash.exe)"};
const char* const kPowerShellPaths[] = {R"(C:\Program Files\PowerShell\7\pwsh.exe)",
                                        R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"};

HookDecision allow() { return {}; }
// Builds a refusal; the hook name stays empty for refusals that come from no single hook, such as
// an oversized index.
HookDecision block(std::string reason, std::optional<std::string> name = std::nullopt) {
  return HookDecision{false, std::move(reason), std::move(name)};
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The variable's path when it is set and something exists there.
std::optional<fs::path> override_path(std::string_view variable) {
  auto value = core::Env::get(variable);
  if (value && exists(*value)) return fs::path(*value);
  return std::nullopt;
}

std::optional<fs::path> first_existing(const char* const* paths, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (exists(paths[i])) return fs::path(paths[i]);
  return std::nullopt;
}

// Lookup order: BMAD_BASH_BIN when something exists at its path, then bash on PATH, then the fixed
// install paths on Windows only.
std::optional<fs::path> find_bash(HookPlatform platform) {
  if (auto path = override_path("BMAD_BASH_BIN")) return path;
  if (auto path = core::which("bash")) return path;
  if (platform == HookPlatform::Windows) return first_existing(kGitBashPaths, std::size(kGitBashPaths));
  return std::nullopt;
}

// Same order as find_bash, with three PATH names tried in turn, so pwsh is taken before
// powershell.exe and powershell.
std::optional<fs::path> find_powershell(HookPlatform platform) {
  if (auto path = override_path("BMAD_POWERSHELL_BIN")) return path;
  for (const char* name : {"pwsh", "powershell.exe", "powershell"})
    if (auto path = core::which(name)) return path;
  if (platform == HookPlatform::Windows) return first_existing(kPowerShellPaths, std::size(kPowerShellPaths));
  return std::nullopt;
}

// The hook entries of the index; `refusal` is set when the index is too large to trust.
struct HookIndex {
  Json hooks = Json::array();
  std::optional<std::string> refusal;
};

// A missing, unreadable or malformed index means no hooks, as does one that is not a regular file
// inside the project (a FIFO would block the read; a link out of the project is not the project's).
HookIndex load_index(const std::optional<std::string>& project_root) {
  HookIndex index;
  if (!project_root) return index;
  // Most projects have no index: when nothing is there even with links followed, there is nothing to
  // confine or read.
  struct stat st {};
  // Only a definite ENOENT short-cuts; any other stat failure still goes on to confine and the
  // read, which decide for themselves.
  if (::stat((fs::path(*project_root) / kHookIndexPath).c_str(), &st) != 0 && errno == ENOENT) return index;
  auto path = core::confine(*project_root, kHookIndexPath);
  if (!path) return index;
  core::FilePrefix file;
  try {
    // Asks for one byte past the limit, so a file of exactly the limit passes while anything
    // larger shows up as over it.
    file = core::read_file_prefix(*path, kHookIndexLimit + 1);
  } catch (const std::system_error&) {
    return index;
  }
  if (!file.regular) return index;
  if (file.size > kHookIndexLimit) {
    // An oversized index blocks every event instead of being ignored, so a file too large to read
    // whole never silently turns its hooks off.
    index.refusal = std::string("hook index ") + kHookIndexPath + " is larger than 1 MiB; nothing runs until it is fixed";
    return index;
  }
  Json document = core::parse_json_or_discarded(file.data);
  // Valid JSON of another shape, or a hooks value that is not an array, leaves the empty list.
  if (!document.is_object()) return index;
  auto hooks = document.find("hooks");
  if (hooks != document.end() && hooks->is_array()) index.hooks = std::move(*hooks);
  return index;
}

bool subscribes(const Json& entry, std::string_view event) {
  auto events = entry.find("events");
  if (events == entry.end() || !events->is_array()) return false;
  for (const Json& item : *events)
    if (item.is_string() && item.get<std::string>() == event) return true;
  return false;
}

std::optional<std::string> text_field(const Json& entry, const char* key) {
  auto it = entry.find(key);
  // An empty string counts as absent, so an empty platform-specific script falls back to the
  // generic "script" field.
  if (it == entry.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> selected_script(const Json& entry, HookPlatform platform) {
  if (auto script = text_field(entry, platform == HookPlatform::Windows ? "script_windows" : "script_posix"))
    return script;
  return text_field(entry, "script");
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

HookRunner::HookRunner(std::optional<std::string> project_root, double timeout_seconds, HookPlatform platform)
    : project_root_(std::move(project_root)), timeout_seconds_(timeout_seconds), platform_(platform) {}

// The index is reloaded on every call, so edits apply at once. With no project root load_index
// yields no hooks, which is what lets run_entry dereference project_root_ unchecked. The input is
// serialised once and shared by every entry.
HookDecision HookRunner::run(std::string_view event, const Json& tool_input) const {
  HookIndex index = load_index(project_root_);
  if (index.refusal) return block(*index.refusal);
  if (index.hooks.empty()) return allow();
  const std::string input_text = core::dump_json(tool_input, core::JsonStyle::Spaced);
  for (const Json& entry : index.hooks) {
    HookDecision decision = run_entry(entry, event, input_text);
    // The first blocking entry wins; later entries do not run.
    if (!decision.allowed) return decision;
  }
  return allow();
}

HookDecision HookRunner::run_entry(const Json& entry, std::string_view event, const std::string& input_text) const {
  if (!entry.is_object() || !subscribes(entry, event)) return allow();
  auto script = selected_script(entry, platform_);
  if (!script) return allow();
  const std::string name = text_field(entry, "name").value_or(*script);

  // A script that does not resolve or is not a regular file is skipped as allowed, but one that
  // resolves outside the project blocks, since the index named it.
  auto resolved = core::resolve_path(*project_root_, *script);
  std::error_code ec;
  if (!resolved || !fs::is_regular_file(*resolved, ec)) return allow();
  if (!core::confine(*project_root_, *resolved))
    return block("hook " + quoted(name) + ": script outside the project: " + *script, name);
  return run_script(name, resolved->string(), input_text);
}

HookDecision HookRunner::run_script(const std::string& name, const std::string& script,
                                    const std::string& input_text) const {
  // Lower-cased so that .PS1 or .Sh still match; a script with no extension is run by bash.
  const std::string extension = core::to_lower(fs::path(script).extension().string());
  std::vector<std::string> argv;
  if (extension == ".ps1") {
    auto powershell = find_powershell(platform_);
    if (!powershell)
      return block("hook " + quoted(name) + ": PowerShell not available (set BMAD_POWERSHELL_BIN or install PowerShell 7+)",
                   name);
    argv = {powershell->string(), "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script};
  } else if (extension == ".sh" || extension == ".bash" || extension.empty()) {
    auto bash = find_bash(platform_);
    if (!bash)
      return block("hook " + quoted(name) +
                       ": bash not available (set BMAD_BASH_BIN, install Git for Windows, or ship a .ps1 variant)",
                   name);
    argv = {bash->string(), script};
  } else {
    return block("hook " + quoted(name) + ": unknown script type " + quoted(extension), name);
  }

  core::ProcessOptions options;
  options.argv = argv;
  options.stdin_data = input_text;
  // At least a millisecond: a zero time limit would mean none.
  options.timeout = std::chrono::milliseconds(std::max(1LL, static_cast<long long>(timeout_seconds_ * 1000)));
  options.max_output = kHookOutputLimit;
  core::ProcessResult result = core::run_process(options);

  if (!result.started) {
    if (!exists(argv[0]))
      return block("hook " + quoted(name) + " executor disappeared: " + result.error, name);
    return block("hook " + quoted(name) + " could not be invoked: " + result.error, name);
  }
  // A hook that timed out, crashed or failed otherwise lets the call through: hooks are guardrails,
  // not a sandbox. An allow carries no reason (nobody would see it).
  if (result.timed_out || result.exit_code != 2) return allow();
  const std::string decoded = core::utf8_replace(result.err);
  const std::string err(core::trim(decoded));
  // The hook's stderr, trimmed and with invalid UTF-8 replaced, becomes the reason; a hook that
  // printed nothing gets a generic one.
  return block(err.empty() ? "blocked by " + name : err, name);
}

Json blocked_result(const HookDecision& decision, std::string_view event, const std::string& subject_key,
                    const Json& subject) {
  // Without a hook name, as for an oversized index, the fallback reason names the event instead.
  const std::string fallback = "blocked by hook " + decision.hook_name.value_or(std::string(event));
  return Json{{"blocked", true},
              {"hook", decision.hook_name ? Json(*decision.hook_name) : Json(nullptr)},
              {"reason", decision.reason.value_or(fallback)},
              {subject_key, subject}};
}

}  // namespace corvantis::agent
