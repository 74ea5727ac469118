// Two kinds of diagnostic output. Component lines ("[hydrate] loaded ...") are plain lines on standard
// output; the process entry's log records go to standard error as
// "[backend] 2026-12-15 12:00:00,123 INFO message". Secrets never reach either.
//
// Thread-safe: each call writes one whole line and flushes it.
#pragma once

#include <string_view>

namespace corvantis::core {

enum class LogLevel { Debug, Info, Warning, Error, Critical };

// One plain line on standard output (a newline is appended).
void log_line(std::string_view line);

// One log record on standard error, dropped when below the minimum level (INFO).
void log_record(LogLevel level, std::string_view message);
inline void log_info(std::string_view message) { log_record(LogLevel::Info, message); }
inline void log_warning(std::string_view message) { log_record(LogLevel::Warning, message); }
inline void log_error(std::string_view message) { log_record(LogLevel::Error, message); }

// One raw line on standard error, for the few start-up lines written before logging is configured.
void log_stderr_line(std::string_view line);

}  // namespace corvantis::core
