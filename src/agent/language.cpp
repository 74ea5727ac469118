/*
 * Turns a language tag into the name of the reply language and wraps that name in prompt text: a
 * long system directive and a short inline hint. Only Spanish is recognised; every other tag, the
 * empty one included, yields English.
 */
#include "corvantis/agent/prompts.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

std::string language_code_to_name(std::string_view language) {
  // Keeps the part before the first hyphen (all of it when there is none), then trims and
  // lowercases it, so " ES-mx" becomes "es" and "pt-BR" becomes "pt", which falls through to
  // English.
  std::string code = core::to_lower(core::trim(language.substr(0, language.find('-'))));
  if (code == "es") return "Spanish (neutral Latin-American Spanish; no regional slang)";
  return "English";
}

std::string language_directive(std::string_view language) {
  const std::string name = language_code_to_name(language);
  // The heading carries the whole name uppercased, parenthetical qualifier included, while the
  // body repeats the mixed-case name.
  return "### CRITICAL: OUTPUT LANGUAGE = " + core::to_upper(name) +
         " ###\n"
         "Every natural-language token you write to the user — chat replies, approval summaries, ask_user "
         "questions, error explanations — MUST be in " +
         name +
         ". This overrides any prior conversational momentum. Earlier messages in this thread may be in "
         "another language; do NOT let that bias your reply — switch to " +
         name +
         " immediately on this turn.\n"
         "Keep UNTRANSLATED: file contents, code, shell commands, tool arguments, file paths, env var names, "
         "technical identifiers. Translate only human prose.\n"
         "Artifacts must be written in " +
         name +
         ", unless earlier artifacts in the artifact directory are in a different language — in that case "
         "match the existing one for consistency.";
}

std::string inline_language_hint(std::string_view language) {
  return "[Reply in " + language_code_to_name(language) + ". Keep code/paths/identifiers as-is.]";
}

}  // namespace corvantis::agent
