/*
 * Builds the default prompt source. It supplies the fixed system prompt, a project context block
 * rendered with the active framework adapter, shell examples, and a language directive that uses
 * "en" when no language is given.
 */
#include "corvantis/agent/prompt_source.h"

#include "corvantis/agent/prompts.h"
#include "corvantis/framework/adapter_registry.h"

namespace corvantis::agent {

PromptSource default_prompt_source() {
  PromptSource source;
  source.static_prompt = [] { return std::string(STATIC_SYSTEM); };
  source.project_context = [](const std::optional<std::string>& project_id,
                              const std::optional<std::string>& project_root) {
    return project_context_block(project_id, project_root, *framework::get_adapter());
  };
  source.shell_examples = [] { return shell_examples_block(); };
  source.language_directive = [](const std::optional<std::string>& language) {
    return agent::language_directive(language.value_or("en"));
  };
  return source;
}

}  // namespace corvantis::agent
