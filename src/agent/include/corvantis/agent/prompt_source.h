// Where the graph takes the texts of its system prompt: the static prompt, the project context, the
// shell examples and the language directive. The agent node arranges them into the four system blocks
// and decides the cache markers, so the wording can change without touching the graph;
// default_prompt_source() supplies the real texts (prompts.h) with the process-wide framework adapter.
//
// The functions must be safe to call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace corvantis::agent {

struct PromptSource {
  std::function<std::string()> static_prompt;
  std::function<std::string(const std::optional<std::string>& project_id,
                            const std::optional<std::string>& project_root)>
      project_context;
  std::function<std::string()> shell_examples;
  std::function<std::string(const std::optional<std::string>& language)> language_directive;
};

PromptSource default_prompt_source();

}  // namespace corvantis::agent
