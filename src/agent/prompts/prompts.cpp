/*
 * Builds prompt text pieces for the agent. These are a project context block drawn from the
 * framework adapter and two project files, a shell examples block matched to the host system, and
 * output-language instructions. Each adapter call is wrapped so that an adapter that throws only
 * drops its own line. Files that are missing, unreadable or not valid UTF-8 are left out.
 */
#include "corvantis/agent/prompts.h"

#include <sys/utsname.h>

#include <filesystem>

#include "corvantis/core/env.h"
#include "corvantis/core/files.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/framework_adapter.h"

namespace corvantis::agent {

namespace fs = std::filesystem;

namespace {

// Returned whenever the project id or root is missing or empty.
constexpr std::string_view kNoProject =
    "Current project: none. You're in the home workspace. Suggest `Start new project` or `Takeover existing` if "
    "the user describes a build.";

// A directory as the prompt shows it: relative to the project root with forward slashes ("." for the
// root itself); a directory outside the root is shown whole.
std::string shown_dir(const fs::path& dir, const fs::path& root) {
  // With root /p, the directory /p/docs/ shows as "docs" and /p itself as ".". /q/x, whose
  // relative form starts with "..", shows as "/q/x".
  fs::path relative = dir.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return dir.generic_string();
  return relative.generic_string();
}

std::optional<std::string> read_utf8(const fs::path& path) {
  // Any exception while reading is treated like an absent file.
  try {
    auto text = core::read_file_if_exists(path);
    if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string lower_trimmed(std::string_view text) { return core::to_lower(core::trim(text)); }

struct ShellExample {
  std::string_view label;
  std::string_view command;
};

std::string example_lines(std::initializer_list<ShellExample> examples) {
  constexpr std::size_t kLabelColumn = 26;
  std::string out;
  for (const ShellExample& example : examples) {
    std::string label(example.label);
    // Labels are padded to 26 columns and always keep at least one space, so "List files:" gets 15
    // spaces and a 30-character label gets one.
    label.resize(std::max(kLabelColumn, label.size() + 1), ' ');
    out += "  - " + label + std::string(example.command) + "\n";
  }
  return out;
}

}  // namespace

std::string project_context_block(const std::optional<std::string>& project_id,
                                  const std::optional<std::string>& project_root,
                                  framework::FrameworkAdapter& adapter) {
  if (!project_id || project_id->empty() || !project_root || project_root->empty()) return std::string(kNoProject);
  const std::string& slug = *project_id;
  const fs::path root(*project_root);
  std::vector<std::string> lines;
  lines.push_back("Current project slug: " + slug);
  lines.push_back("Project root: " + *project_root);

  // Falls back to the project root when the adapter throws, and stack-decision.json is then read
  // from the root.
  fs::path artifact_dir = root;
  try {
    artifact_dir = adapter.artifact_dir(slug);
  } catch (const std::exception&) {
  }
  lines.push_back("Artifact directory (where you write PRD / UX / architecture / etc.): " + shown_dir(artifact_dir, root));
  try {
    std::string agents = adapter.agents_dir(slug);
    // An empty persona directory from the adapter adds no line.
    if (!agents.empty()) {
      lines.push_back("Persona / role guidance directory (read these before each phase): " + shown_dir(agents, root));
    }
  } catch (const std::exception&) {
  }
  try {
    auto phases = adapter.list_phases();
    if (!phases.empty()) {
      lines.push_back("Canonical artifact paths per phase:");
      // Each phase shows its id and the artifact path the adapter gives, e.g. "  - prd:
      // docs/prd.md".
      for (const auto& phase : phases) lines.push_back("  - " + phase.id + ": " + phase.artifact_rel);
    }
  } catch (const std::exception&) {
  }
  // AGENTS.md comes from the project root and stack-decision.json from the artifact directory.
  // Each is added whole under its own heading after a blank line.
  if (auto agents_md = read_utf8(root / "AGENTS.md")) {
    lines.push_back("");
    lines.push_back("## AGENTS.md (project conventions)");
    lines.push_back(*agents_md);
  }
  if (auto stack = read_utf8(artifact_dir / "stack-decision.json")) {
    lines.push_back("");
    lines.push_back("## stack-decision.json");
    lines.push_back(*stack);
  }
  return core::join(lines, "\n");
}

std::string shell_os() {
  // CORVANTIS_FORCE_OS, trimmed and lower-cased, overrides detection. A value outside the listed
  // spellings falls through to uname, whose system name is compared lower-cased with "windows".
  std::string forced = lower_trimmed(core::Env::get_or("CORVANTIS_FORCE_OS", ""));
  if (forced == "win" || forced == "win32" || forced == "windows") return "windows";
  if (forced == "mac" || forced == "linux" || forced == "macos" || forced == "posix" || forced == "darwin") {
    return "posix";
  }
  struct utsname host {};
  if (::uname(&host) == 0 && core::to_lower(host.sysname) == "windows") return "windows";
  return "posix";
}

std::string shell_examples_block() {
  // The Windows text after the examples ends without a line break, matching the POSIX block once
  // its final break is removed.
  if (shell_os() == "windows") {
    return "### Shell command examples (Windows / PowerShell) ###\n"
           "You're on Windows. Default shell is PowerShell 7 (pwsh). DO NOT emit POSIX\n"
           "commands; they fail or behave differently here.\n" +
           example_lines({
               {"List files:", "Get-ChildItem -Force"},
               {"Show file contents:", "Get-Content <path>"},
               {"Search across files:", "Select-String -Pattern '<pattern>' -Path .\\* -Recurse"},
               {"Find files by name:", "Get-ChildItem -Recurse -Filter '<glob>'"},
               {"Git status / log / diff:", "git status / git --no-pager log / git --no-pager diff"},
               {".NET solution-level:", "dotnet build <solution>.sln, dotnet test, dotnet format --verify-no-changes"},
           }) +
           "For paths use backslashes (e.g. src\\Company.Product.Api). When forwarding\n"
           "a `run_shell` invocation, pass the command exactly as PowerShell expects —\n"
           "do not silently translate to bash equivalents.";
  }
  std::string block =
      "### Shell command examples (POSIX) ###\n"
      "You're on macOS or Linux. Default shell is bash/zsh.\n" +
      example_lines({
          {"List files:", "ls -la"},
          {"Show file contents:", "cat <path>"},
          {"Search across files:", "rg <pattern>  (or grep -r if rg is missing)"},
          {"Find files by name:", "find . -name '<glob>'"},
          {"Git status / log / diff:", "git status / git --no-pager log / git --no-pager diff"},
          {".NET / Node / Python:", "dotnet test, npm test, pytest"},
      });
  block.pop_back();  // no line break after the last example
  return block;
}

std::string language_code_to_name(std::string_view lang) {
  // Only the part before the first hyphen counts, lower-cased, so "es-MX" and "ES" give Spanish.
  // Anything else, including an empty code, gives English.
  std::string code = core::to_lower(lang.substr(0, lang.find('-')));
  if (code == "es") return "Spanish (neutral Latin-American Spanish; no regional slang)";
  return "English";
}

std::string language_directive(std::string_view lang) {
  const std::string name = language_code_to_name(lang);
  // The name appears upper-cased in the heading and as written in the sentences. For example, "es"
  // gives a heading ending "= SPANISH (NEUTRAL LATIN-AMERICAN SPANISH; NO REGIONAL SLANG) ###".
  return "### CRITICAL: OUTPUT LANGUAGE = " + core::to_upper(name) + " ###\n" +
         "Every natural-language token you write to the user — chat replies, approval summaries, ask_user "
         "questions, error explanations — MUST be in " + name +
         ". This overrides any prior conversational momentum. Earlier messages in this thread may be in another "
         "language; do NOT let that bias your reply — switch to " + name + " immediately on this turn.\n" +
         "Keep UNTRANSLATED: file contents, code, shell commands, tool arguments, file paths, env var names, "
         "technical identifiers. Translate only human prose.\n" +
         "Artifacts must be written in " + name +
         ", unless earlier artifacts in the artifact directory are in a different language — in that case match "
         "the existing one for consistency.";
}

std::string inline_language_hint(std::string_view lang) {
  // A one-line bracketed reminder, e.g. "en-US" yields "[Reply in English. Keep
  // code/paths/identifiers as-is.]".
  return "[Reply in " + language_code_to_name(lang) + ". Keep code/paths/identifiers as-is.]";
}

}  // namespace corvantis::agent
