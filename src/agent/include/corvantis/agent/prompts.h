// The system prompt of every agent model call: the static prompt, the project context block, the
// shell examples for the host operating system and the language directive, plus the short language
// hint appended to the history. Building a prompt never fails on framework problems: a failing adapter
// call drops its line (or falls back to the project root), and an unreadable file drops its section.
//
// Thread-safe: every function reads the environment, the framework adapter and the project's files
// afresh on each call and keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantis::framework {
class FrameworkAdapter;
}

namespace corvantis::agent {

extern const std::string_view STATIC_SYSTEM;

std::string project_context_block(const std::optional<std::string>& project_id,
                                  const std::optional<std::string>& project_root,
                                  framework::FrameworkAdapter& adapter);

// "windows" or "posix": CORVANTIS_FORCE_OS when it names one, else the host.
std::string shell_os();
std::string shell_examples_block();

// The language name for a code ("es-MX" -> Spanish ...); English for empty and unknown codes.
std::string language_code_to_name(std::string_view lang);
std::string language_directive(std::string_view lang);
std::string inline_language_hint(std::string_view lang);

}  // namespace corvantis::agent
