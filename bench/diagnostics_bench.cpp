// The diagnostics bundle over a large usage log: a log of realistic lines (1 GiB by default) is
// written, then the bundle is built with a tail of 5,000 lines, as POST /api/diagnostics/send builds
// it. Prints the time to find the tail and count the lines, the time of the whole bundle, the archive
// size and the growth of the process's peak resident memory.
//
//   diagnostics_bench [log_mib=1024] [tail=5000] [directory=./diagnostics-bench-<pid>] [runs=3]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvantis/core/env.h"
#include "corvantis/telemetry/diagnostics.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One MiB of usage lines shaped like the ones the orchestrator records, repeated to the size asked.
void write_log(const fs::path& path, long long mib) {
  std::string block;
  for (int i = 0; block.size() < 1024 * 1024; ++i)
    block += "{\"ts\":\"2026-12-16T14:00:00.123456+00:00\",\"action\":\"tracker.push\",\"ok\":true,\"user_id\":\"u-" +
             std::to_string(i % 50) +
             "\",\"user_email\":\"dev@example.com\",\"installation_id\":\"6f1c2a8e-0d7b-4c55-9e8e-1f2a3b4c5d6e\","
             "\"app_version\":\"0.2.12\",\"os\":\"linux-6.1.0\",\"scope\":{\"project_id\":\"demo-" +
             std::to_string(i) + "\",\"item_count\":" + std::to_string(i % 40) + ",\"dry_run\":false}}\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (long long i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvantis;
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const long long tail = argc > 2 ? std::atoll(argv[2]) : 5000;
  const fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::current_path() / ("diagnostics-bench-" + std::to_string(::getpid()));
  const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  fs::create_directories(dir);
  core::Env::set("CORVANTIS_CONFIG_DIR", dir.string());
  const fs::path log = dir / "usage.ndjson";

  auto started = Clock::now();
  write_log(log, mib);
  std::printf("log: %lld MiB (%llu bytes) written in %.0f ms\n", mib,
              static_cast<unsigned long long>(fs::file_size(log)), millis_since(started));

  const long rss_before = peak_rss_kib();
  for (int run = 1; run <= runs; ++run) {
    started = Clock::now();
    const telemetry::UsageTail found = telemetry::find_usage_tail(log, tail);
    const double tail_ms = millis_since(started);

    started = Clock::now();
    const telemetry::DiagnosticsBundle bundle =
        telemetry::build_bundle(telemetry::mint_ticket_id("diag-"), tail, log, dir / "diagnostics");
    const double bundle_ms = millis_since(started);
    std::printf("run %d: tail search + line count %.0f ms (%lld lines, tail from byte %llu); whole bundle %.0f ms, "
                "%lld lines, archive %lld bytes\n",
                run, tail_ms, found.total_lines, static_cast<unsigned long long>(found.start_offset), bundle_ms,
                bundle.line_count, bundle.bytes_written);
    fs::remove(bundle.path);
  }
  std::printf("peak RSS: %.1f MiB before the bundles, %.1f MiB after (growth %.1f MiB)\n", rss_before / 1024.0,
              peak_rss_kib() / 1024.0, (peak_rss_kib() - rss_before) / 1024.0);
  fs::remove_all(dir);
  return 0;
}
