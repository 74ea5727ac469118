/*
 * Writes log output as whole lines to stdout or stderr, with one process-wide mutex around every
 * write so that lines from different threads never interleave. Records carry a "[backend]" prefix,
 * a local timestamp and a level name, and Debug records are dropped.
 */
#include "corvantis/core/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "corvantis/core/time.h"

namespace corvantis::core {
namespace {

std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The line and its newline are built before the lock is taken, then written with a single fwrite
// and flushed, so each line reaches the stream whole and at once.
void write_line(std::FILE* stream, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::lock_guard lock(output_mutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  return "INFO";
}

}  // namespace

void log_line(std::string_view line) { write_line(stdout, line); }

void log_record(LogLevel level, std::string_view message) {
  if (level < LogLevel::Info) return;
  // A record reads as the prefix, the log_timestamp text, the level name and the message,
  // separated by single spaces.
  std::string line = "[backend] " + log_timestamp(now()) + " " + level_name(level) + " ";
  line.append(message);
  write_line(stderr, line);
}

void log_stderr_line(std::string_view line) { write_line(stderr, line); }

}  // namespace corvantis::core
