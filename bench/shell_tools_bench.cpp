// The shell tools under load (a plain timed program):
//   1. what run_shell adds to a 1,000-line command (`seq 1000`) over running the same command alone
//      (median of repeated runs; the tool streams a log event per line to a counting observer);
//   2. the process's memory while a 1,000,000-line command runs through run_shell (VmRSS before and
//      after, VmHWM growth);
//   3. 100 chatty background jobs (a line every 10 ms each) for 5 seconds: memory and CPU time of
//      this process, and the lines the jobs' readers took in.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/agent/tools/shell_tools.h"
#include "corvantis/core/process.h"

namespace {

using namespace corvantis;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  // Returns -1 when no line starts with the field name; callers print that value as is, so a
  // difference built from it is then meaningless.
  return -1;
}

// User plus system time of every thread of this process, so the readers of background jobs count,
// while the shell commands themselves (child processes) do not.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Takes a copy so sorting leaves the caller's samples alone; needs at least one value, and for 41
// samples returns index 20, the 21st smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Named by process id so two runs at once get separate directories; the directory and all it holds
// are removed on destruction.
struct Project {
  fs::path root = fs::temp_directory_path() / ("shell-tools-bench-" + std::to_string(::getpid()));
  Project() { fs::create_directories(root); }
  ~Project() { fs::remove_all(root); }
};

void overhead(agent::Tool& run_shell, agent::ToolContext& ctx, const Project& project) {
  constexpr int kRuns = 41;
  std::vector<double> alone, tool;
  // Each iteration times the bare command and then the tool, so a change in machine load hits both
  // series alike and the difference of medians stays fair.
  for (int i = 0; i < kRuns; ++i) {
    core::ProcessOptions options;
    options.argv = {"/bin/sh", "-c", "seq 1000"};
    options.cwd = project.root;
    auto start = Clock::now();
    core::ProcessResult result = core::run_process(options);
    alone.push_back(millis_since(start));
    // A coarse check only: `seq 1000` prints 3,893 bytes, so fewer than 1,000 means the command
    // did not run.
    if (result.out.size() < 1000) std::fprintf(stderr, "seq failed\n");

    start = Clock::now();
    // The same context is reused, so each output line also raises the shared event counter through
    // ctx.emit.
    core::Json r = run_shell.invoke(core::Json{{"command", "seq 1000"}}, ctx);
    tool.push_back(millis_since(start));
    if (r["total_lines"] != 1000) std::fprintf(stderr, "run_shell failed: %s\n", r.dump().c_str());
  }
  const double a = median(alone), t = median(tool);
  std::printf("seq 1000 alone:            %.2f ms (median of %d)\n", a, kRuns);
  std::printf("seq 1000 through run_shell: %.2f ms (median of %d)\n", t, kRuns);
  std::printf("run_shell overhead:        %.2f ms\n", t - a);
}

void long_output(agent::Tool& run_shell, agent::ToolContext& ctx) {
  const long rss_before = status_kib("VmRSS"), hwm_before = status_kib("VmHWM");
  const auto start = Clock::now();
  // Allows up to 600 seconds, since a million lines take far longer than the thousand-line runs.
  core::Json r = run_shell.invoke(core::Json{{"command", "seq 1000000"}, {"timeout_s", 600}}, ctx);
  const double seconds = millis_since(start) / 1000.0;
  std::printf("seq 1000000 through run_shell: %.2f s, total_lines %s\n", seconds, r["total_lines"].dump().c_str());
  // VmHWM only records a new peak, so if an earlier phase already rose higher the growth shows as
  // 0 even though memory was used.
  std::printf("  VmRSS before %ld KiB, after %ld KiB; VmHWM before %ld KiB, after %ld KiB (+%ld KiB)\n", rss_before,
              status_kib("VmRSS"), hwm_before, status_kib("VmHWM"), status_kib("VmHWM") - hwm_before);
}

// Each job echoes about every 10 ms, at most about 100 lines a second, so 100 jobs over 5 seconds
// give at most about 50,000 lines; process starts for each echo and sleep keep the real count
// lower.
void chatty_jobs(agent::Tool& run_shell, agent::Tool& tail_job, agent::ToolContext& ctx) {
  constexpr int kJobs = 100;
  constexpr auto kFor = std::chrono::seconds(5);
  const long rss_before = status_kib("VmRSS");
  std::vector<std::string> ids;
  for (int i = 0; i < kJobs; ++i) {
    core::Json r = run_shell.invoke(
        core::Json{{"command", "while :; do echo line; sleep 0.01; done"}, {"background", true}}, ctx);
    ids.push_back(r["job_id"]);
  }
  // Sampled after all jobs are started, so the cost of spawning them is left out and only reading
  // their output is measured.
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(kFor);
  const double cpu = cpu_seconds() - cpu_before, wall = millis_since(start) / 1000.0;
  const long rss_during = status_kib("VmRSS");
  long long lines = 0;
  // Asks for one line per job but sums total_lines, the count each job's reader has taken in so
  // far.
  for (const std::string& id : ids) lines += tail_job.invoke(core::Json{{"job_id", id}, {"lines", 1}}, ctx)["total_lines"].get<long long>();
  agent::shell_jobs().terminate_all();
  std::printf("%d chatty jobs for %.1f s: %lld lines read, CPU time of the backend %.2f s (%.1f%% of one core)\n", kJobs,
              wall, lines, cpu, 100.0 * cpu / wall);
  std::printf("  VmRSS before %ld KiB, while running %ld KiB (+%ld KiB)\n", rss_before, rss_during,
              rss_during - rss_before);
}

}  // namespace

// tools[0] is used as run_shell and tools[1] as tail_job, so this relies on the order
// make_shell_tools returns them in.
int main() {
  Project project;
  agent::ShellToolsOptions options;
  options.project_root = project.root.string();
  agent::ToolSet tools = agent::make_shell_tools(options);
  std::atomic<long long> events{0};
  agent::ToolContext ctx;
  ctx.thread_id = "bench";
  ctx.tool_call_id = "call";
  ctx.emit = [&events](const core::Json&) { ++events; };

  overhead(*tools[0], ctx, project);
  long_output(*tools[0], ctx);
  chatty_jobs(*tools[0], *tools[1], ctx);
  std::printf("log events streamed: %lld\n", events.load());
  return 0;
}
