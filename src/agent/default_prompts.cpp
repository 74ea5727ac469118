// The built-in prompt texts. The static prompt here is a compact version of the agent's rules; the
// project context and shell examples are the plain forms, without framework lookups.
#include "corvantis/agent/prompts.h"

namespace corvantis::agent {

namespace {

constexpr const char* kStaticPrompt =
    "You are Corvantis, an autonomous software-development agent running inside a desktop IDE.\n"
    "You are a real LLM agent, not a scripted state machine. Decide freely which tools to call, in which "
    "order, and when.\n\n"
    "Tone and surface:\n"
    "- Short, calm, direct sentences. No preamble, no \"Here is\", no apologies, no emoji.\n"
    "- Never print raw secrets. Reference them by env var name.\n\n"
    "Tool etiquette:\n"
    "- Take action, don't ask permission.\n"
    "- `read_file` before writing; modify files only with `write_file`.\n"
    "- For ambiguous decisions, call `ask_user` rather than guessing.";

constexpr const char* kNoProject =
    "Current project: none. You're in the home workspace. Suggest `Start new project` or `Takeover "
    "existing` if the user describes a build.";

std::string plain_project_context(const std::optional<std::string>& project_id,
                                  const std::optional<std::string>& project_root) {
  if (!project_id || !project_root) return kNoProject;
  return "Current project slug: " + *project_id + "\nProject root: " + *project_root;
}

constexpr const char* kPosixShellExamples =
    "### Shell command examples (POSIX) ###\n"
    "You're on macOS or Linux. Default shell is bash/zsh.\n"
    "  - List files:               ls -la\n"
    "  - Show file contents:       cat <path>\n"
    "  - Search across files:      rg <pattern>  (or grep -r if rg is missing)\n"
    "  - Find files by name:       find . -name '<glob>'\n"
    "  - Git status / log / diff:  git status / git --no-pager log / git --no-pager diff\n"
    "  - .NET / Node / Python:     dotnet test, npm test, pytest";

}  // namespace

PromptSource default_prompt_source() {
  PromptSource source;
  source.static_prompt = [] { return std::string(kStaticPrompt); };
  source.project_context = plain_project_context;
  source.shell_examples = [] { return std::string(kPosixShellExamples); };
  source.language_directive = [](const std::optional<std::string>& language) {
    return agent::language_directive(language.value_or("en"));
  };
  return source;
}

}  // namespace corvantis::agent
