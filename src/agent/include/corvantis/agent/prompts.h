// The texts of the agent's system prompt and the language hint. The system message has four blocks:
// the static prompt, the project context, the shell examples and the language directive. The graph
// takes the four texts from a PromptSource, so their wording can be replaced without touching the
// graph; default_prompt_source() supplies the built-in texts.
//
// Pure functions and immutable values: safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// "English" for "en", "" and any unlisted code; the code is cut at the first "-" and lowercased.
std::string language_code_to_name(std::string_view language);
// The "### CRITICAL: OUTPUT LANGUAGE = ..." block.
std::string language_directive(std::string_view language);
// "[Reply in {Name}. Keep code/paths/identifiers as-is.]"
std::string inline_language_hint(std::string_view language);

}  // namespace corvantis::agent
