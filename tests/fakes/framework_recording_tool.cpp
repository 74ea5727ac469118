/*
 * Builds a fake bmad command in a temporary directory that talks to the test through files there.
 * The script numbers each call by bumping a count file and saves the call's argv, stdin and
 * environment as call.N files. It then replays reply.N if reply.N.rc exists, else reply.default.
 * Tests write replies before the call they target and read calls() afterwards.
 */
#include "fakes/framework_recording_tool.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace corvantis::testing {
namespace fs = std::filesystem;

namespace {

// Each argument and environment entry is written NUL-terminated, so values with spaces or newlines
// survive; env is the last of the three logs.
constexpr const char* kScript = R"sh(#!/bin/bash
d="$(dirname "$0")"
n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$d/count"
printf '%s\0' "$@" > "$d/call.$n.argv"
cat > "$d/call.$n.stdin"
env -0 > "$d/call.$n.env"
r="$d/reply.$n"
[ -e "$r.rc" ] || r="$d/reply.default"
[ -e "$r.out" ] && cat "$r.out"
[ -e "$r.err" ] && cat "$r.err" >&2
[ -e "$r.sleep" ] && sleep "$(cat "$r.sleep")"
exit "$(cat "$r.rc" 2>/dev/null || echo 0)"
)sh";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') continue;
    items.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return items;
}

}  // namespace

RecordingTool::RecordingTool() {
  write_text(dir_.path() / "bmad", kScript);
  ::chmod((dir_.path() / "bmad").c_str(), 0755);
  reply_default({});
}

void RecordingTool::write_reply(const std::string& stem, const Reply& reply) {
  write_text(dir_.path() / (stem + ".out"), reply.out);
  write_text(dir_.path() / (stem + ".err"), reply.err);
  // A .sleep left from an earlier reply on the same stem is removed so it cannot delay this one.
  if (reply.sleep_seconds > 0)
    write_text(dir_.path() / (stem + ".sleep"), std::to_string(reply.sleep_seconds));
  else
    fs::remove(dir_.path() / (stem + ".sleep"));
  // Written last because the script chooses a numbered reply by the presence of its .rc file.
  write_text(dir_.path() / (stem + ".rc"), std::to_string(reply.exit_code));
}

void RecordingTool::reply(int call, const Reply& reply) { write_reply("reply." + std::to_string(call), reply); }

void RecordingTool::reply_default(const Reply& reply) { write_reply("reply.default", reply); }

std::vector<RecordingTool::Call> RecordingTool::calls() const {
  std::vector<Call> calls;
  // Stops at the first N without an env file, the last log the script writes for a call.
  for (int n = 1; fs::exists(dir_.path() / ("call." + std::to_string(n) + ".env")); ++n) {
    const std::string stem = (dir_.path() / ("call." + std::to_string(n))).string();
    Call call;
    call.argv = split_nul(slurp(stem + ".argv"));
    call.stdin_text = slurp(stem + ".stdin");
    for (const auto& entry : split_nul(slurp(stem + ".env"))) {
      auto eq = entry.find('=');
      if (eq != std::string::npos) call.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

void RecordingTool::reset() {
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    // Files starting with reply.default survive, as does the bmad script, so reset keeps the
    // default answer.
    if (name == "count" || name.rfind("call.", 0) == 0 ||
        (name.rfind("reply.", 0) == 0 && name.rfind("reply.default", 0) != 0))
      fs::remove(entry.path());
  }
}

}  // namespace corvantis::testing
