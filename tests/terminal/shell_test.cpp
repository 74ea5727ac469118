// Shell kinds and how each kind is started.
#include <gtest/gtest.h>

#include "corvantis/terminal/shell.h"

namespace corvantis::terminal {
namespace {

TEST(ShellKind, NamesAndPathsOfEveryKind) {
  struct Case {
    const char* shell;
    const char* kind;
  };
  const Case cases[] = {
      {"/bin/zsh", "zsh"},
      {"zsh", "zsh"},
      {"/usr/local/bin/ZSH", "zsh"},
      {"/bin/bash", "bash"},
      {"bash", "bash"},
      {"C:\\Program Files\\Git\\bin\\bash.exe", "unknown"},
      {"powershell.exe", "powershell"},
      {"C:\\WINDOWS\\System32\\WindowsPowerShell\\v1.0\\PowerShell.exe", "powershell"},
      {"powershell", "unknown"},
      {"C:\\Program Files\\PowerShell\\7\\pwsh.exe", "pwsh"},
      {"/opt/microsoft/powershell/7/pwsh", "pwsh"},
      {"pwsh", "pwsh"},
      {"C:\\WINDOWS\\system32\\cmd.exe", "cmd"},
      {"cmd", "unknown"},
      {"/bin/sh", "unknown"},
      {"/usr/bin/fish", "unknown"},
      {"/bin/notbash", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_kind(c.shell), c.kind) << c.shell;
}

// bash and zsh get -i -l, powershell and pwsh -NoLogo -NonInteractive, cmd nothing, and any other
// shell -i. runs_commands_separately takes a kind name: true for pwsh and cmd, false for unknown.
TEST(ShellKind, ArgumentsFollowTheKind) {
  using Argv = std::vector<std::string>;
  EXPECT_EQ(build_shell_argv("/bin/bash"), (Argv{"/bin/bash", "-i", "-l"}));
  EXPECT_EQ(build_shell_argv("/usr/bin/zsh"), (Argv{"/usr/bin/zsh", "-i", "-l"}));
  EXPECT_EQ(build_shell_argv("C:\\x\\pwsh.exe"), (Argv{"C:\\x\\pwsh.exe", "-NoLogo", "-NonInteractive"}));
  EXPECT_EQ(build_shell_argv("powershell.exe"), (Argv{"powershell.exe", "-NoLogo", "-NonInteractive"}));
  EXPECT_EQ(build_shell_argv("cmd.exe"), (Argv{"cmd.exe"}));
  EXPECT_EQ(build_shell_argv("/bin/sh"), (Argv{"/bin/sh", "-i"}));
  EXPECT_TRUE(runs_commands_separately("pwsh"));
  EXPECT_TRUE(runs_commands_separately("cmd"));
  EXPECT_FALSE(runs_commands_separately("unknown"));
}

}  // namespace
}  // namespace corvantis::terminal
