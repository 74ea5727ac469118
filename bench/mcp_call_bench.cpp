// A tool call over stdio to the fake MCP server's echo tool (a plain timed program):
//   1. the round trip of one tools/call on a session already started (p50/p90/p99 of `calls` calls
//      after a warm-up), `runs` times;
//   2. beside it, what starting a server per call would cost: spawn + initialize + the call + close
//      (p50/p90/p99 of `starts` rounds).
// Usage: mcp_call_bench [calls=5000] [starts=50] [runs=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "corvantis/mcp/client.h"

namespace {

using namespace corvantis;
using Clock = std::chrono::steady_clock;

struct Percentiles {
  double p50, p90, p99;
};

Percentiles percentiles(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  return {at(0.50), at(0.90), at(0.99)};
}

double micros_since(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

mcp::ServerParams echo_server() {
  mcp::ServerParams params;
  params.name = "bench";
  params.transport = "stdio";
  params.command = CORVANTIS_FAKE_MCP_SERVER;
  params.args = {"--tools", "echo"};
  return params;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void print(const char* what, const Percentiles& p) {
  std::printf("%-44s p50 %9.1f us   p90 %9.1f us   p99 %9.1f us\n", what, p.p50, p.p90, p.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::stoi(argv[1]) : 5000;
  const int starts = argc > 2 ? std::stoi(argv[2]) : 50;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;
  const core::Json arguments{{"text", "hello from the benchmark"}};
  std::printf("load average before: %s\n", load_average().c_str());

  for (int run = 1; run <= runs; ++run) {
    auto session = mcp::make_session(echo_server());
    session->list_tools();
    for (int i = 0; i < 200; ++i) session->call_tool("echo", arguments);
    std::vector<double> round_trips;
    round_trips.reserve(calls);
    for (int i = 0; i < calls; ++i) {
      const auto start = Clock::now();
      mcp::CallResult result = session->call_tool("echo", arguments);
      round_trips.push_back(micros_since(start));
      if (result.text != "hello from the benchmark") {
        std::fprintf(stderr, "wrong answer: %s\n", result.text.c_str());
        return 1;
      }
    }
    session->close();

    std::vector<double> per_call_starts;
    for (int i = 0; i < starts; ++i) {
      const auto start = Clock::now();
      auto fresh = mcp::make_session(echo_server());
      fresh->call_tool("echo", arguments);
      fresh->close();
      per_call_starts.push_back(micros_since(start));
    }
    std::printf("run %d (%d calls, %d starts)\n", run, calls, starts);
    print("  tools/call round trip, server running", percentiles(round_trips));
    print("  spawn + initialize + call + close", percentiles(per_call_starts));
  }
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
