#include "corvantis/agent/git_context.h"

#include <charconv>
#include <sstream>

#include "corvantis/core/env.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

namespace {

// Far more than any status listing the composer can show; beyond it the last, cut line is dropped.
constexpr std::size_t kGitOutputCap = 4 * 1024 * 1024;

// Variables that make git prompt or take locks it does not need. Credentials are never needed by
// these local commands; the askpass programs are pinned so a repository's own core.askPass can
// never be started either.
const std::pair<const char*, const char*> kGitEnvironment[] = {
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_ASKPASS", "/bin/false"},
    {"SSH_ASKPASS", "/bin/false"},
};

std::vector<std::string> git_environment() {
  std::vector<std::string> entries;
  for (const auto& [name, value] : core::Env::snapshot()) {
    bool overridden = false;
    for (const auto& [pinned, unused] : kGitEnvironment) overridden = overridden || name == pinned;
    if (!overridden) entries.push_back(name + "=" + value);
  }
  for (const auto& [name, value] : kGitEnvironment) entries.push_back(std::string(name) + "=" + value);
  return entries;
}

// Splits at line feeds, keeping each line's leading characters; the final line end yields no line.
std::vector<std::string_view> git_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Output that filled the cap ends in a cut line; only whole lines are counted.
std::string_view git_whole_lines(std::string_view output) {
  if (output.size() < kGitOutputCap) return output;
  std::size_t last = output.rfind('\n');
  return last == std::string_view::npos ? std::string_view() : output.substr(0, last + 1);
}

std::optional<long long> git_count_value(std::string_view text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::string git_trimmed(const std::optional<std::string>& output) {
  return output ? std::string(core::trim(*output)) : std::string();
}

std::optional<std::string> git_current_branch(const std::filesystem::path& dir) {
  std::string branch = git_trimmed(run_git(dir, {"branch", "--show-current"}));
  if (branch.empty()) return std::nullopt;
  return branch;
}

}  // namespace

std::optional<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
  core::ProcessOptions options;
  // The repository's configuration may name a file-system monitor program; git must not start it.
  options.argv = {"git", "-c", "core.fsmonitor=false"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = git_environment();
  options.cwd = dir;
  options.timeout = limit;
  options.max_output = kGitOutputCap;
  core::ProcessResult result = core::run_process(options);
  if (!result.started || result.timed_out || result.exit_code != 0) return std::nullopt;
  return std::move(result.out);
}

PorcelainCounts count_porcelain(std::string_view status) {
  PorcelainCounts counts;
  for (std::string_view line : git_lines(status)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '?') ++counts.staged;
    if (line.size() >= 2 && line[1] != ' ' && line[1] != '?') ++counts.modified;
    if (line.starts_with("??")) ++counts.untracked;
  }
  return counts;
}

GitContext read_git_context(const std::filesystem::path& dir) {
  GitContext context;
  context.branch = git_current_branch(dir);
  if (!context.branch) return context;
  if (auto status = run_git(dir, {"status", "--porcelain"})) context.counts = count_porcelain(git_whole_lines(*status));

  std::istringstream distance(git_trimmed(run_git(dir, {"rev-list", "--count", "--left-right", "@{u}...HEAD"})));
  std::vector<std::string> parts;
  for (std::string part; distance >> part;) parts.push_back(part);
  if (parts.size() == 2) {
    auto behind = git_count_value(parts[0]);
    auto ahead = git_count_value(parts[1]);
    if (behind && ahead) {
      context.behind = *behind;
      context.ahead = *ahead;
    }
  }
  return context;
}

GitBranches read_git_branches(const std::filesystem::path& dir) {
  GitBranches result;
  if (auto listing = run_git(dir, {"branch", "--format=%(refname:short)"})) {
    for (std::string_view line : git_lines(git_whole_lines(*listing))) {
      if (!line.empty()) result.branches.emplace_back(line);
    }
  }
  result.current = git_current_branch(dir);
  return result;
}

}  // namespace corvantis::agent
