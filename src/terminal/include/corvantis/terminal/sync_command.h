// The text side of running one command synchronously: the sentinel, the single-line form of the
// command, the line typed into the terminal, the cleaning of what the terminal printed, and the
// scripts and output handling of the separate-process path (PowerShell, cmd). Pure functions, safe
// from any thread (make_sentinel reads the random source).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantis::terminal {

// "__CV_DONE_" + 16 lower-case hex digits + "__", fresh each call.
std::string make_sentinel();

// Joins line continuations ("\" + line feed + indentation -> one blank), trims, and runs the lines
// one after the other ("a\nb" -> "a; b").
std::string normalize_command(std::string_view command);

// { <command>; }; __cv_rc=$?; echo "<sentinel>:$__cv_rc:$(pwd)"  followed by a carriage return.
std::string build_sync_wrapper(std::string_view command, std::string_view sentinel);

// Removes the terminal's control sequences (operating-system commands, control sequences, character-set
// selections, keypad and cursor-save escapes) and the bells and carriage returns.
std::string strip_control(std::string_view text);

struct CleanedCapture {
  std::string output;
  int exit_code = 0;
  std::optional<std::string> cwd;  // the directory the result marker reported, when it named one
};

// Strips terminal control sequences from a capture, reads the exit code and directory from the first
// result marker, and keeps only the command's own output: what lies between the echo of the typed
// line and the marker (text before the marker on its line included), without zsh's "%" lines,
// prompt-like lines and blank lines at either end.
CleanedCapture clean_capture(std::string_view capture, std::string_view sentinel);

// The PowerShell script and the cmd command line of the separate-process path.
std::string powershell_script(std::string_view command);
std::string cmd_script(std::string_view command);

struct SeparateOutput {
  std::string output;
  std::optional<std::string> cwd;  // from the "__CV_CWD__:" line, when non-empty
};

// Standard output without the "__CV_CWD__:" line, trimmed, then the trimmed standard error on a line
// of its own when it is not blank.
SeparateOutput separate_process_output(std::string_view out, std::string_view err);

}  // namespace corvantis::terminal
