// Analytics capture while the analytics service stalls: capture calls per second and their latency
// (p50/p99/max), from 1 and 4 threads, with the fake answering at once and with the fake holding every
// answer; then requests to a real server whose route captures one event, over HTTP on loopback, in the
// same three states (no analytics, answering, stalled). A plain timed program.
//
// Usage: analytics_stall_bench [captures_per_thread] [requests]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/scoped_env.h"
#include "corvantis/http/router.h"
#include "corvantis/telemetry/analytics.h"
#include "fakes/fake_analytics_service.h"
#include "fakes/server_harness.h"
#include "fakes/test_support.h"

namespace {

using namespace corvantis;
using Clock = std::chrono::steady_clock;

// Figures for one batch: calls per second of wall time, and latency percentiles and maximum in
// microseconds.
struct BenchFigures {
  double per_second = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
};

// Sorts the caller's vector in place and picks percentile q at index floor(q * n), clamped to the
// last element; with 200 samples p50 is index 100 and p99 index 198. The vector must hold at least
// one sample, because back() and the clamp read it unconditionally.
BenchFigures summarise(std::vector<double>& micros, double seconds) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  return {micros.size() / seconds, at(0.50), at(0.99), micros.back()};
}

// Each worker appends only to its own vector, so timing needs no lock; the vectors are merged
// after the joins. The wall clock runs from before the threads start until the last join, so
// per_second counts the calls of every thread.
BenchFigures run_captures(int threads, int per_thread) {
  std::vector<std::vector<double>> samples(threads);
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      auto& mine = samples[t];
      mine.reserve(per_thread);
      // Built once per thread outside the loop, so only capture() is timed.
      core::Json properties{{"surface", "backend"}, {"thread", t}};
      for (int i = 0; i < per_thread; ++i) {
        auto before = Clock::now();
        telemetry::capture("usage.bench", properties);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
    });
  for (auto& w : workers) w.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  return summarise(all, seconds);
}

// Sends the requests one after another over loopback. Any non-200 answer ends the program with
// status 1, so printed figures never include failed requests.
BenchFigures run_requests(const testing::RunningServer& server, int requests) {
  std::vector<double> micros;
  micros.reserve(requests);
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    auto before = Clock::now();
    auto response = testing::send_request("POST", server.url("/api/act"), {}, "{}");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    if (response.status != 200) {
      std::fprintf(stderr, "request failed: %ld %s\n", response.status, response.error.c_str());
      std::exit(1);
    }
  }
  return summarise(micros, std::chrono::duration<double>(Clock::now() - start).count());
}

void print(const char* what, const BenchFigures& f, const telemetry::SendStats& stats) {
  std::printf("%-44s %12.0f/s  p50 %8.2f us  p99 %8.2f us  max %9.2f us  (accepted %llu, dropped %llu, sent %llu)\n",
              what, f.per_second, f.p50_us, f.p99_us, f.max_us, static_cast<unsigned long long>(stats.accepted),
              static_cast<unsigned long long>(stats.dropped), static_cast<unsigned long long>(stats.sent));
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;

  // Points configuration at a temporary directory, removes the offline and telemetry switches, and
  // aims the analytics key and host at the fake, so capture() talks to the fake service.
  testing::TempDir config;
  testing::ScopedEnv env;
  env.set("CORVANTIS_CONFIG_DIR", config.path().string());
  env.unset("CORVANTIS_OFFLINE");
  env.unset("CORVANTIS_TELEMETRY");
  testing::FakeAnalyticsService fake;
  env.set("CORVANTIS_POSTHOG_KEY", fake.key());
  env.set("CORVANTIS_POSTHOG_HOST", fake.base_url());

  http::Router router;
  // Each request makes exactly one capture, so request latency includes the capture cost.
  router.post("/api/act", [](const http::Request&) {
    telemetry::capture("project_created", core::Json{{"surface", "backend"}});
    return http::Response::json(core::Json{{"ok", true}});
  });
  testing::RunningServer server(router);

  std::printf("captures per thread: %d, requests: %d\n", per_thread, requests);
  // false makes the fake answer at once; true makes it hold every answer, which shows whether
  // capture() waits on the service.
  for (bool stalled : {false, true}) {
    fake.control().hold_answers(stalled);
    for (int threads : {1, 4}) {
      // Called before each batch, with no shutdown between the capture batches.
      telemetry::init_analytics();
      auto figures = run_captures(threads, per_thread);
      std::string what = std::string("capture, ") + std::to_string(threads) + " thread(s), service " +
                         (stalled ? "stalled" : "answering");
      print(what.c_str(), figures, telemetry::analytics_stats());
    }
  }

  // Analytics is shut down first, so the next line measures plain requests as a baseline.
  telemetry::shutdown_analytics();
  fake.control().hold_answers(false);
  print("request, analytics not set up", run_requests(server, requests), telemetry::analytics_stats());
  for (bool stalled : {false, true}) {
    fake.control().hold_answers(stalled);
    telemetry::init_analytics();
    auto figures = run_requests(server, requests);
    print(stalled ? "request, service stalled" : "request, service answering", figures, telemetry::analytics_stats());
  }
  // Shuts analytics down before the fake releases held answers.
  telemetry::shutdown_analytics();
  fake.control().hold_answers(false);
  return 0;
}
