/*
 * Chooses the shell program and the arguments it is started with. The default comes from SHELL,
 * falling back to /bin/bash. A shell path is classified by its last component, case-insensitively
 * and with backslashes read as slashes. The resulting kind decides the launch flags and whether
 * commands run in a separate process.
 */
#include "corvantis/terminal/shell.h"

#include <algorithm>
#include <initializer_list>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::terminal {
namespace {

// True when `shell` equals one of `names` or ends with "/" and one of them.
bool names_program(std::string_view shell, std::initializer_list<std::string_view> names) {
  // A bare name must match exactly, and a path must have a '/' just before the name:
  // "/usr/bin/bash" matches "bash", while "/usr/bin/rbash" and "mybash" do not.
  for (std::string_view name : names) {
    if (shell == name) return true;
    if (shell.size() > name.size() && shell.ends_with(name) && shell[shell.size() - name.size() - 1] == '/') return true;
  }
  return false;
}

}  // namespace

std::string get_default_shell() { return core::Env::get_or("SHELL", "/bin/bash"); }

std::string shell_kind(std::string_view shell) {
  // Example: "C:\Windows\PowerShell.exe" becomes "c:/windows/powershell.exe", which classifies as
  // "powershell".
  std::string normalised = core::to_lower(shell);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  if (names_program(normalised, {"zsh"})) return "zsh";
  if (names_program(normalised, {"bash"})) return "bash";
  if (names_program(normalised, {"powershell.exe"})) return "powershell";
  // "pwsh" is accepted with or without ".exe"; "powershell" is only recognised with it.
  if (names_program(normalised, {"pwsh.exe", "pwsh"})) return "pwsh";
  if (names_program(normalised, {"cmd.exe"})) return "cmd";
  return "unknown";
}

std::vector<std::string> build_shell_argv(const std::string& shell) {
  std::string kind = shell_kind(shell);
  // zsh and bash start interactive and as login shells; an unknown kind gets "-i" alone.
  if (kind == "zsh" || kind == "bash") return {shell, "-i", "-l"};
  if (kind == "powershell" || kind == "pwsh") return {shell, "-NoLogo", "-NonInteractive"};
  if (kind == "cmd") return {shell};
  return {shell, "-i"};
}

// Exactly the three kinds returned by shell_kind for PowerShell, pwsh and cmd.
bool runs_commands_separately(std::string_view kind) { return kind == "powershell" || kind == "pwsh" || kind == "cmd"; }

}  // namespace corvantis::terminal
