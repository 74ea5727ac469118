// The text side of synchronous execution: normalisation, the typed wrapper, cleaning a capture and the
// separate-process output.
#include <gtest/gtest.h>

#include "corvantis/core/regex.h"
#include "corvantis/terminal/sync_command.h"

namespace corvantis::terminal {
namespace {

// Blank lines are dropped and the remaining lines are joined with "; ", keeping their own inner
// spaces: "echo x " and " echo y" give "echo x ;  echo y". A backslash-newline becomes one space,
// and the next line's leading whitespace is dropped, as in "make  -j2  all".
TEST(SyncCommand, NormalisationRunsLinesOneAfterTheOther) {
  struct Case {
    const char* command;
    const char* normalised;
  };
  const Case cases[] = {
      {"a\nb", "a; b"},
      {"ls\n", "ls"},
      {"  \n\necho x \n\n\n echo y\n", "echo x ;  echo y"},
      {"make \\\n    -j2 \\\n\tall", "make  -j2  all"},
      {"echo a\\\nb", "echo a b"},
      {"echo 'a\r'", "echo 'a\r'"},  // carriage returns are left alone
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_command(c.command), c.normalised) << c.command;
}

// make_sentinel gives a fresh "__CV_DONE_" + 16 lowercase hex digits + "__" on each call. The
// wrapper runs the command in braces, keeps $? in __cv_rc and echoes sentinel:status:pwd, ended
// with "\r" as typed input.
TEST(SyncCommand, SentinelAndWrapper) {
  static const core::Regex kShape("^__CV_DONE_[0-9a-f]{16}__$");
  std::string a = make_sentinel(), b = make_sentinel();
  EXPECT_TRUE(kShape.full_match(a)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(build_sync_wrapper("ls -la", "__CV_DONE_0123456789abcdef__"),
            "{ ls -la; }; __cv_rc=$?; echo \"__CV_DONE_0123456789abcdef__:$__cv_rc:$(pwd)\"\r");
}

// A fixed sentinel, so captures can be built by hand and compared exactly.
constexpr const char* kWrapperSentinel = "__CV_DONE_0123456789abcdef__";

// What a shell prints around a command: the interrupt's echo, prompts, the typed wrapper, output,
// the marker line and the next prompt.
std::string terminal_capture(const std::string& output, const std::string& marker_tail = ":0:/home/u/p") {
  // The echoed wrapper line also contains the sentinel, so cleaning has to tell the typed echo
  // from the real marker line that follows the output.
  std::string wrapper = std::string("{ cmd; }; __cv_rc=$?; echo \"") + kWrapperSentinel + ":$__cv_rc:$(pwd)\"";
  return "^C\r\n\x1b]0;u@host: ~\x07\x1b[01;32mu@host\x1b[00m:~$ \r\n"
         "\x1b[?2004hu@host:~$ " + wrapper + "\r\n\x1b[?2004l\r" + output + kWrapperSentinel + marker_tail +
         "\r\n\x1b[?2004hu@host:~$ ";
}

// Only the text between the echoed wrapper and the marker is kept. CR LF becomes LF, blank lines
// at both ends and trailing spaces are dropped, escape sequences and BEL are removed, and a lone
// "%" line and prompt-like lines ending in "$" or "#" are discarded. The status comes from the
// marker, and a value beyond int, such as 99999999999 > 2147483647, reads as 0.
TEST(SyncCommand, CleaningKeepsOnlyTheCommandsOutput) {
  struct Case {
    const char* name;
    std::string capture;
    std::string output;
    int exit_code;
  };
  const Case cases[] = {
      {"plain", terminal_capture("hello\r\n"), "hello", 0},
      {"several lines, blank ends dropped", terminal_capture("\r\none\r\n\r\ntwo  \r\n\r\n"), "one\n\ntwo", 0},
      {"colours removed", terminal_capture("\x1b[31mred\x1b[0m \x1b(Bplain\x1b=\x1b>\a\r\n"), "red plain", 0},
      {"zsh partial-line mark", terminal_capture("x\r\n%\r\n"), "x", 0},
      {"prompt-like lines", terminal_capture("user@host:~/dir$\r\nkept\r\nroot@box.local #\r\n"), "kept", 0},
      {"exit status", terminal_capture("", ":3:/tmp"), "", 3},
      {"negative status", terminal_capture("oops\r\n", ":-1:/tmp"), "oops", -1},
      {"status too large to read", terminal_capture("", ":99999999999:/tmp"), "", 0},
      {"output without a final line feed", terminal_capture("no newline"), "no newline", 0},
  };
  for (const auto& c : cases) {
    CleanedCapture cleaned = clean_capture(c.capture, kWrapperSentinel);
    EXPECT_EQ(cleaned.output, c.output) << c.name;
    EXPECT_EQ(cleaned.exit_code, c.exit_code) << c.name;
  }
}

// The directory is everything after the second colon of the marker, spaces included; an all-blank
// or missing part gives std::nullopt.
TEST(SyncCommand, CleaningReadsTheDirectoryFromTheMarker) {
  EXPECT_EQ(clean_capture(terminal_capture("", ":0:/srv/My Docs"), kWrapperSentinel).cwd, "/srv/My Docs");
  EXPECT_EQ(clean_capture(terminal_capture("", ":0:   "), kWrapperSentinel).cwd, std::nullopt);
  EXPECT_EQ(clean_capture(terminal_capture("", ":0"), kWrapperSentinel).cwd, std::nullopt);
}

TEST(SyncCommand, CleaningWithoutMarkerOrEcho) {
  // No marker: status 0, nothing cut after; the echo still bounds the start.
  std::string no_marker = "prompt$ { x; }; echo \"" + std::string(kWrapperSentinel) + ":$__cv_rc\"\r\nline\r\n";
  // Without a marker, the line after the echo is kept as output, the status defaults to 0 and no
  // directory is reported.
  CleanedCapture cleaned = clean_capture(no_marker, kWrapperSentinel);
  EXPECT_EQ(cleaned.output, "line");
  EXPECT_EQ(cleaned.exit_code, 0);
  EXPECT_FALSE(cleaned.cwd);
  // The echo is the last thing: nothing after it.
  EXPECT_EQ(clean_capture("$ echo " + std::string(kWrapperSentinel), kWrapperSentinel).output, "");
  // Neither: everything, cleaned.
  EXPECT_EQ(clean_capture("a\r\n\x1b[1mb\x1b[0m\r\n", kWrapperSentinel).output, "a\nb");
}

// A marker carrying another sentinel is removed from the output, but its 7 and /x are not used;
// status and directory come only from this execution's sentinel.
TEST(SyncCommand, OnlyTheMarkerOfThisExecutionCounts) {
  std::string other = "__CV_DONE_ffffffffffffffff__:7:/x\r\n";
  CleanedCapture cleaned = clean_capture(terminal_capture(other + "mine\r\n", ":5:/y"), kWrapperSentinel);
  EXPECT_EQ(cleaned.output, "mine");  // the other sentinel's line is dropped as a marker line
  EXPECT_EQ(cleaned.exit_code, 5);
  EXPECT_EQ(cleaned.cwd, "/y");
}

// The PowerShell form takes the exit code from LASTEXITCODE, or else 0 or 1 from $?, prints
// "__CV_CWD__:" with the current path and exits with that code. The cmd form groups the command
// and echoes the marker with %CD%.
TEST(SyncCommand, SeparateProcessScripts) {
  EXPECT_EQ(powershell_script("Get-Date"),
            "& { Get-Date }; $_cv_ok=$?; $_cv_ec=if($null -ne $LASTEXITCODE){$LASTEXITCODE}elseif($_cv_ok){0}else{1}; "
            "Write-Output \"__CV_CWD__:$($PWD.Path)\"; exit $_cv_ec");
  EXPECT_EQ(cmd_script("dir"), "( dir ) & echo __CV_CWD__:%CD%");
}

// stdout comes first, then stderr, joined by "\n". CR LF is normalised and each part trimmed. The
// "__CV_CWD__:" line is removed, even when indented, and its trimmed value becomes cwd, with an
// empty value giving std::nullopt. Streams holding only blanks give "".
TEST(SyncCommand, SeparateProcessOutput) {
  struct Case {
    std::string out, err, output;
    std::optional<std::string> cwd;
  };
  const Case cases[] = {
      {"a\r\nb\r\n__CV_CWD__:C:\\Users\\u\r\n", "", "a\nb", "C:\\Users\\u"},
      {"  __CV_CWD__:  /x  \n", "", "", "/x"},
      {"__CV_CWD__:\nout\n", "", "out", std::nullopt},
      {"out\n", "  warning\n", "out\nwarning", std::nullopt},
      {"", "only error\n", "only error", std::nullopt},
      {"\n\n", " \n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SeparateOutput parsed = separate_process_output(c.out, c.err);
    EXPECT_EQ(parsed.output, c.output) << c.out;
    EXPECT_EQ(parsed.cwd, c.cwd) << c.out;
  }
}

}  // namespace
}  // namespace corvantis::terminal
