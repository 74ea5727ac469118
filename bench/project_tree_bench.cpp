// The project tree of a directory with 100,000 entries, and a small read of a 4 GB sparse file, through
// the real routes on a loopback server (a plain timed program). The framework tool is a one-line script
// that prints the status document; its run is timed alone and subtracted, so the figures are what the
// backend itself adds. Peak memory is the growth of this process's high-water mark over each step.
//
// Usage: project_tree_bench [entries]   (default 100000)
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/orchestrator/routes.h"
#include "fakes/server_harness.h"
#include "../src/orchestrator/files_tree.h"

namespace {

namespace fs = std::filesystem;
using corvantis::core::Json;
using Clock = std::chrono::steady_clock;

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Median wall time of `runs` calls, in milliseconds.
double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long entries = argc > 1 ? std::stol(argv[1]) : 100000;
  corvantis::testing::TempDir project, tool_dir;
  for (long i = 0; i < entries; ++i) {
    const fs::path path = project.path() / ((i % 50 == 0 ? "Dir_" : "file_") + std::to_string(i) + ".txt");
    if (i % 50 == 0)
      fs::create_directory(path);
    else
      std::ofstream(path) << "x";
  }
  {
    std::ofstream huge(project.path() / "huge.log");
    huge << "first line\n";
  }
  fs::resize_file(project.path() / "huge.log", 4ULL << 30);

  const Json status{{"project", {{"slug", "demo"}, {"local_path", project.path().string()}}}, {"phases", Json::array()}};
  std::ofstream(tool_dir.path() / "status.json") << status.dump();
  const fs::path tool = tool_dir.path() / "bmad";
  std::ofstream(tool) << "#!/bin/sh\nexec cat " << (tool_dir.path() / "status.json").string() << "\n";
  fs::permissions(tool, fs::perms::owner_all);

  // What the file system itself costs: one readdir and one stat per entry.
  const fs::path root = fs::canonical(project.path());
  const double floor_ms = median_ms(5, [&] {
    DIR* dir = ::opendir(root.c_str());
    struct stat st {};
    while (const dirent* item = ::readdir(dir)) ::fstatat(::dirfd(dir), item->d_name, &st, 0);
    ::closedir(dir);
  });

  // The listing alone, before anything else has raised the high-water mark.
  long before = peak_kib();
  std::size_t bytes = 0;
  const double listing_ms = median_ms(5, [&] { bytes = corvantis::orchestrator::tree_entries_json(root, root, false).size(); });
  const long listing_peak = peak_kib() - before;

  auto framework = std::make_shared<corvantis::framework::BmadAdapter>(
      corvantis::framework::BmadLocation{tool.string(), std::nullopt});
  corvantis::orchestrator::OrchestratorDeps deps;
  deps.framework = [framework] { return framework; };
  corvantis::http::Router router;
  corvantis::orchestrator::register_file_routes(router, deps);
  corvantis::testing::RunningServer server(router);

  const double status_ms = median_ms(9, [&] { framework->project_root("demo"); });
  before = peak_kib();
  const double tree_ms = median_ms(5, [&] {
    auto response = corvantis::testing::send_request("GET", server.url("/projects/demo/tree"), {}, {}, std::chrono::seconds(60));
    if (response.status != 200) std::fprintf(stderr, "tree: %ld %s\n", response.status, response.body.c_str());
  });
  const long tree_peak = peak_kib() - before;

  before = peak_kib();
  const double read_ms = median_ms(9, [&] {
    auto response = corvantis::testing::send_request("GET", server.url("/projects/demo/file?path=huge.log&max_bytes=4096"));
    if (response.status != 200) std::fprintf(stderr, "read: %ld %s\n", response.status, response.body.c_str());
  });
  const long read_peak = peak_kib() - before;

  std::printf("entries                           %ld\n", entries);
  std::printf("status run (tool alone)           %.1f ms\n", status_ms);
  std::printf("readdir + stat per entry (floor)  %.1f ms\n", floor_ms);
  std::printf("listing alone                     %.1f ms, %zu bytes of JSON, peak +%ld KiB\n", listing_ms, bytes, listing_peak);
  std::printf("GET /tree beyond the status run   %.1f ms (whole request %.1f ms), peak +%ld KiB (server and client)\n",
              tree_ms - status_ms, tree_ms, tree_peak);
  std::printf("GET /file 4 KiB of a 4 GB file    %.2f ms beyond the status run (whole %.1f ms), peak +%ld KiB\n",
              read_ms - status_ms, read_ms, read_peak);
  return 0;
}
