// Usage-log appends from 8 threads at once: lines per second in total, and a check that every line
// of the log is whole (parses, and each thread's entries are all there).
//
//   usage_append_bench [lines_per_thread] [threads]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/telemetry/usage_log.h"

int main(int argc, char** argv) {
  using corvantis::core::Json;
  // The defaults give 8 threads of 20000 lines each, 160000 lines in all.
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  // The process id in the directory name keeps runs side by side from sharing one log.
  const auto dir = std::filesystem::temp_directory_path() / ("usage_append_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "usage.ndjson";
  // Every record call below appends to this file.
  corvantis::telemetry::set_sink_path_for_testing(log);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each worker tags its entries with its index t in scope.thread, which the check below counts
    // per thread.
    workers.emplace_back([t, per_thread] {
      for (int i = 0; i < per_thread; ++i) {
        corvantis::telemetry::record(
            "tracker.push", {.scope = Json{{"project_id", "shop"}, {"item_count", i}, {"dry_run", false}, {"thread", t}},
                             .user_id = "u1",
                             .user_email = "ana@example.com",
                             .installation_id = "0b5c6f2e-7d3a-4c1b-9e8f-1a2b3c4d5e6f"});
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // The time covers thread start, all appends and the joins, but not the read-back.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::string text = corvantis::core::read_file(log);
  std::vector<int> per_thread_seen(static_cast<std::size_t>(threads), 0);
  long long lines = 0, broken = 0;
  std::size_t from = 0;
  // Only text ended by a newline counts as a line; a tail without one stays after from and is not
  // parsed.
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    ++lines;
    const Json value = corvantis::core::parse_json_or_discarded(std::string_view(text).substr(from, nl - from));
    if (value.is_discarded() || !value.is_object()) {
      ++broken;
      continue;
    }
    ++per_thread_seen[value["scope"]["thread"].get<std::size_t>()];
  }
  // The log is whole when it ends on a newline and every line parses to an object; then each
  // thread must show exactly per_thread entries, so a lost or doubled entry fails.
  bool complete = from == text.size() && broken == 0;
  for (int seen : per_thread_seen) complete = complete && seen == per_thread;
  const long long expected = static_cast<long long>(per_thread) * threads;
  std::printf("threads %d, lines %lld (expected %lld), broken %lld, %.2f s, %.0f lines/s, %.1f MB\n", threads, lines,
              expected, broken, seconds, static_cast<double>(expected) / seconds, static_cast<double>(text.size()) / 1e6);
  std::filesystem::remove_all(dir);
  if (!complete || lines != expected) {
    std::printf("FAILED: the log is not whole\n");
    return 1;
  }
  return 0;
}
