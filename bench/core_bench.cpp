// Microbenchmarks of the per-request paths: route lookup and JSON rendering.
#include <benchmark/benchmark.h>

#include "corvantis/core/json.h"
#include "corvantis/http/router.h"

namespace {

using namespace corvantis;

// Ten GET routes mixing literal paths, {placeholder} segments and ':' suffixes, all sharing one
// handler that answers an empty JSON object.
http::Router make_router() {
  http::Router router;
  auto ok = [](const http::Request&) { return http::Response::json(core::Json::object()); };
  for (const char* p : {"/", "/api/system-info", "/api/external/messages", "/api/agent/history",
                        "/api/agent/status/{thread_id}", "/api/orchestrator/projects/{slug}/llm",
                        "/api/orchestrator/projects:create-stream", "/api/connections/mcp/global/{name}:install-template",
                        "/api/sessions/{session_id}/execute", "/api/agent/threads/{thread_id}/pty-session"})
    router.get(p, ok);
  return router;
}

// Each iteration does two lookups, one path that has to match a route with a {slug} placeholder
// and the root, so the time per iteration covers both.
void BM_RouterFind(benchmark::State& state) {
  auto router = make_router();
  for (auto _ : state) {
    benchmark::DoNotOptimize(router.find("GET", "/api/orchestrator/projects/my-app/llm"));
    benchmark::DoNotOptimize(router.find("GET", "/"));
  }
}
BENCHMARK(BM_RouterFind);

// The value is built once outside the loop so only dump_json is timed. It covers strings, a float,
// null, a bool and a string with non-ASCII bytes.
void BM_DumpJsonCompact(benchmark::State& state) {
  core::Json value{{"service", "corvantis-backend"}, {"status", "running"}, {"version", "0.1.0"},
                   {"items", core::Json::array({1, 2.5, "text \xc3\xa9", nullptr, true})}};
  for (auto _ : state) benchmark::DoNotOptimize(core::dump_json(value));
}
BENCHMARK(BM_DumpJsonCompact);

}  // namespace
