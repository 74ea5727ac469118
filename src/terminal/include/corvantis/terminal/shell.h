// Which shell a terminal runs and how it is started. Pure functions (get_default_shell reads the
// environment); safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvantis::terminal {

// $SHELL, or "/bin/bash" when it is not set.
std::string get_default_shell();

// "zsh", "bash", "powershell", "pwsh", "cmd" or "unknown", from the program's name (case ignored,
// backslashes taken as slashes): "C:\Program Files\PowerShell\7\pwsh.exe" is "pwsh", "/bin/sh" is
// "unknown".
std::string shell_kind(std::string_view shell);

// The program (unchanged) and its arguments: "-i" "-l" for zsh and bash, "-NoLogo" "-NonInteractive"
// for PowerShell, nothing for cmd, "-i" for anything else.
std::vector<std::string> build_shell_argv(const std::string& shell);

// Kinds whose commands run in a separate process instead of the terminal.
bool runs_commands_separately(std::string_view kind);

}  // namespace corvantis::terminal
