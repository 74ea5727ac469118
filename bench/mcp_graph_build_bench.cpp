// The MCP part of a graph build: load_mcp_tools with 1, 4 and 8 fake stdio servers that each take
// 300 ms to answer initialize (a plain timed program). Servers start in parallel, so 8 should cost
// about what 1 costs, not eight times as much.
//
//   mcp_graph_build_bench [runs] [start_delay_ms]     (defaults: 3 runs, 300 ms)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvantis/agent/tools/mcp_tools.h"
#include "corvantis/core/env.h"
#include "corvantis/core/json.h"

namespace {

using namespace corvantis;
namespace fs = std::filesystem;

// A home whose ~/.corvantis/mcp-servers.json declares `count` slow servers.
void write_servers(const fs::path& home, int count, int delay_ms) {
  fs::create_directories(home / ".corvantis");
  core::Json servers = core::Json::object();
  for (int i = 0; i < count; ++i)
    servers["slow" + std::to_string(i)] = core::Json{
        {"command", CORVANTIS_FAKE_MCP_SERVER}, {"args", {"--start-delay-ms", std::to_string(delay_ms), "--tools", "echo"}}};
  std::ofstream(home / ".corvantis" / "mcp-servers.json") << core::Json{{"mcpServers", servers}}.dump();
}

// Wall time of one load, and of ending its servers when the tools go.
struct McpBenchRun {
  double load_ms = 0;
  double close_ms = 0;
  std::size_t tools = 0;
};

McpBenchRun one_load() {
  using Clock = std::chrono::steady_clock;
  McpBenchRun run;
  auto start = Clock::now();
  agent::McpLoad load = agent::load_mcp_tools(std::nullopt);
  auto loaded = Clock::now();
  run.tools = load.tools.size();
  if (run.tools == 0) std::fprintf(stderr, "nothing loaded: %s\n", load.status.dump().c_str());
  load = agent::McpLoad{};
  auto closed = Clock::now();
  run.load_ms = std::chrono::duration<double, std::milli>(loaded - start).count();
  run.close_ms = std::chrono::duration<double, std::milli>(closed - loaded).count();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int delay_ms = argc > 2 ? std::max(0, std::atoi(argv[2])) : 300;
  const fs::path home = fs::temp_directory_path() / ("mcp-graph-bench-" + std::to_string(::getpid()));
  core::Env::set("HOME", home.string());
  std::printf("servers  run  load_ms  close_ms  tools   (each server starts in %d ms)\n", delay_ms);
  int failures = 0;
  for (int count : {1, 4, 8}) {
    write_servers(home, count, delay_ms);
    std::vector<double> loads;
    for (int r = 1; r <= runs; ++r) {
      McpBenchRun run = one_load();
      if (run.tools != static_cast<std::size_t>(count)) ++failures;
      loads.push_back(run.load_ms);
      std::printf("%7d  %3d  %7.1f  %8.1f  %5zu\n", count, r, run.load_ms, run.close_ms, run.tools);
    }
    std::sort(loads.begin(), loads.end());
    std::printf("%7d  median load %.1f ms\n", count, loads[loads.size() / 2]);
  }
  fs::remove_all(home);
  return failures == 0 ? 0 : 1;
}
