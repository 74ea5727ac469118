/*
 * Text helpers for synchronous executions. For POSIX shells they build a one-line wrapper that
 * makes the shell echo a unique sentinel with the exit code and directory, then clean the captured
 * terminal output back into plain command output. For PowerShell and cmd they build scripts whose
 * separate process prints a directory marker line, and they split that marker from the output.
 */
#include "corvantis/terminal/sync_command.h"

#include <charconv>
#include <vector>

#include "corvantis/core/ids.h"
#include "corvantis/core/regex.h"
#include "corvantis/core/text.h"

namespace corvantis::terminal {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

// An all-whitespace input gives an empty view; the result points into `s`, so it lives only as
// long as `s` does.
std::string_view strip(std::string_view s) {
  auto begin = s.find_first_not_of(kWhitespace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kWhitespace) - begin + 1);
}

std::string_view rstrip(std::string_view s) {
  auto end = s.find_last_not_of(kWhitespace);
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

}  // namespace

// Removing '\r' here turns "\r\n" into "\n", which the line splitting in clean_capture relies on;
// OSC sequences end at BEL or ESC-backslash.
std::string strip_control(std::string_view text) {
  static const core::Regex kOsc("\\x1b\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)");
  static const core::Regex kCsi("\\x1b\\[\\??[0-9;]*[A-Za-z]");
  static const core::Regex kCharset("\\x1b[()][A-Za-z0-9]");
  static const core::Regex kKeypad("\\x1b[=>78]");
  static const core::Regex kBellReturn("[\\x07\\r]");
  std::string out = kOsc.replace_all(text, "");
  out = kCsi.replace_all(out, "");
  out = kCharset.replace_all(out, "");
  out = kKeypad.replace_all(out, "");
  return kBellReturn.replace_all(out, "");
}

namespace {

// Drops the echoed wrapper line, a line holding only "%", and lines shaped like "user@host...$",
// "#", "%" or ">" prompts, such as "me@box:~/src$".
bool is_dropped_line(std::string_view line) {
  static const core::Regex kPrompt("^\\s*\\w+@[\\w.-]+.*[%$#>]$", core::Regex::DotAll);
  return line.find("__CV_DONE_") != std::string_view::npos || strip(line) == "%" || kPrompt.contains(line);
}

// Any text that is not wholly an int, including overflow, gives 0; "-1" gives -1.
int parse_exit_code(const std::string& digits) {
  int value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

// Lines at "\r\n", "\n" or "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // "\r\n" counts as one break, so "a\r\r\nb" gives "a", "", "b"; a trailing break adds no empty
    // last line.
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

}  // namespace

// Sixteen hex digits from a fresh UUID per execution, so output from an earlier execution cannot
// match the current marker.
std::string make_sentinel() { return "__CV_DONE_" + core::uuid4_hex().substr(0, 16) + "__"; }

// Backslash-newline continuations become one space and remaining line breaks become "; ": "ls \\\n
// -l\necho x" gives "ls -l; echo x".
std::string normalize_command(std::string_view command) {
  static const core::Regex kContinuation("\\\\\\n[ \\t]*");
  static const core::Regex kLineFeeds("\\n+");
  std::string joined = kContinuation.replace_all(command, " ");
  std::string one_line = kLineFeeds.replace_all(strip(joined), "; ");
  return std::string(strip(one_line));
}

// For command "ls" and sentinel S this gives { ls; }; __cv_rc=$?; echo "S:$__cv_rc:$(pwd)"
// followed by '\r', which the terminal takes as Enter; the braces make $? the status of the whole
// command list.
std::string build_sync_wrapper(std::string_view command, std::string_view sentinel) {
  std::string line = "{ ";
  line.append(command);
  line.append("; }; __cv_rc=$?; echo \"");
  line.append(sentinel);
  line.append(":$__cv_rc:$(pwd)\"\r");
  return line;
}

// The echoed input line shows the sentinel followed by ":$__cv_rc", which the digit group cannot
// match, so `marker` finds only the line the shell printed; without it, exit_code and cwd keep
// CleanedCapture's defaults.
CleanedCapture clean_capture(std::string_view capture, std::string_view sentinel) {
  CleanedCapture result;
  std::string text = strip_control(capture);
  core::Regex marker(std::string(sentinel) + ":(-?[0-9]+)(?::([^\\n]*))?");
  if (auto found = marker.search(text)) {
    result.exit_code = parse_exit_code(*found->groups[1]);
    if (found->groups.size() > 2 && found->groups[2]) {
      std::string directory(strip(*found->groups[2]));
      if (!directory.empty()) result.cwd = directory;
    }
    text.resize(found->begin);  // output that did not end its line stays
  }
  // The echoed wrapper line is cut through its newline; if it never ended its line, nothing of the
  // capture is kept.
  if (auto echo = text.find(sentinel); echo != std::string::npos) {
    auto line_end = text.find('\n', echo);
    text = line_end == std::string::npos ? std::string() : text.substr(line_end + 1);
  }
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  for (;;) {
    auto line_end = rest.find('\n');
    std::string_view line = rstrip(rest.substr(0, line_end));
    if (!is_dropped_line(line)) kept.push_back(line);
    if (line_end == std::string_view::npos) break;
    rest.remove_prefix(line_end + 1);
  }
  auto blank = [](std::string_view line) { return strip(line).empty(); };
  // Only leading and trailing blank lines go; blank lines between output lines stay.
  std::size_t first = 0, last = kept.size();
  while (first < last && blank(kept[first])) ++first;
  while (last > first && blank(kept[last - 1])) --last;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) result.output.push_back('\n');
    result.output.append(kept[i]);
  }
  return result;
}

// The exit code is $LASTEXITCODE when a native program set it, else 0 or 1 from whether the script
// block succeeded; the marker line reports $PWD.
std::string powershell_script(std::string_view command) {
  return "& { " + std::string(command) +
         " }; $_cv_ok=$?; $_cv_ec=if($null -ne $LASTEXITCODE){$LASTEXITCODE}elseif($_cv_ok){0}else{1}; "
         "Write-Output \"__CV_CWD__:$($PWD.Path)\"; exit $_cv_ec";
}

// "&" runs the echo whether or not the command succeeded, so the directory marker is printed
// either way.
std::string cmd_script(std::string_view command) { return "( " + std::string(command) + " ) & echo __CV_CWD__:%CD%"; }

// Marker lines are removed wherever they appear, and the last non-empty one sets cwd; stderr, when
// not blank, follows stdout after a newline. Example: out "hi\r\n__CV_CWD__:C:\x\r\n" with empty
// err gives output "hi" and cwd "C:\x".
SeparateOutput separate_process_output(std::string_view out, std::string_view err) {
  static constexpr std::string_view kCwdMarker = "__CV_CWD__:";
  SeparateOutput result;
  std::string kept;
  bool first = true;
  for (std::string_view line : split_lines(out)) {
    std::string_view trimmed = strip(line);
    if (trimmed.starts_with(kCwdMarker)) {
      std::string_view directory = strip(trimmed.substr(kCwdMarker.size()));
      if (!directory.empty()) result.cwd = std::string(directory);
      continue;
    }
    if (!first) kept.push_back('\n');
    kept.append(line);
    first = false;
  }
  result.output = std::string(strip(kept));
  if (std::string_view error_text = strip(err); !error_text.empty()) {
    result.output += "\n";
    result.output.append(error_text);
    result.output = std::string(strip(result.output));
  }
  return result;
}

}  // namespace corvantis::terminal
