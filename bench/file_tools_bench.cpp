// Cost of one file-tool call through the hook gate: read_file of a small file in a project without a
// hook index, and with one bash hook that allows the call (a process start per call).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "corvantis/agent/tools/file_tools.h"

namespace {

using namespace corvantis;
namespace fs = std::filesystem;

struct Project {
  fs::path root;
  explicit Project(bool with_hook) {
    root = fs::temp_directory_path() / ("file-tools-bench-" + std::to_string(::getpid()) + (with_hook ? "-hook" : ""));
    fs::create_directories(root / ".corvantis/hooks");
    std::ofstream(root / "notes.txt") << std::string(4096, 'n');
    if (with_hook) {
      std::ofstream(root / ".corvantis/hooks/allow.sh") << "exit 0\n";
      std::ofstream(root / ".corvantis/hooks.json")
          << R"({"hooks": [{"name": "allow", "events": ["pre_read"], "script": ".corvantis/hooks/allow.sh"}]})";
    }
  }
  ~Project() { fs::remove_all(root); }
};

void read_through_gate(benchmark::State& state, bool with_hook) {
  Project project(with_hook);
  agent::ToolSet tools = agent::make_file_tools(project.root.string());
  agent::ToolContext ctx;
  const core::Json args{{"path", "notes.txt"}};
  for (auto _ : state) benchmark::DoNotOptimize(tools[0]->invoke(args, ctx));
}

void BM_ReadFileNoHookIndex(benchmark::State& state) { read_through_gate(state, false); }
void BM_ReadFileOneBashHook(benchmark::State& state) { read_through_gate(state, true); }
BENCHMARK(BM_ReadFileNoHookIndex);
BENCHMARK(BM_ReadFileOneBashHook)->Unit(benchmark::kMillisecond);

}  // namespace
