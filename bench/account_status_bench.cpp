// SessionManager::status() with a fresh session, alone and from several threads at once, and with
// the refresh check that the status route makes first: answered from memory. The counters show what
// was touched besides: refresh-token storage reads and account-service clients built (both must stay 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "corvantis/account/session.h"
#include "corvantis/core/json.h"
#include "corvantis/core/text.h"

namespace {

using namespace corvantis;

// Process-wide counters shared by every benchmark and every thread, atomic because the four-thread
// runs touch them concurrently. storage_reads is reported as a difference from a snapshot,
// clients_built as a running total since the program started.
std::atomic<long> storage_reads{0};
std::atomic<long> clients_built{0};

// Keeps the refresh token in memory and counts each load() call, so any read of the storage while
// status() runs appears in the storage_reads counter.
class CountingTokenStore final : public account::RefreshTokenStore {
 public:
  std::optional<std::string> load() override {
    ++storage_reads;
    return token_;
  }
  void save(const std::string& token) override { token_ = token; }
  void clear() override { token_.reset(); }

 private:
  std::optional<std::string> token_;
};

// The static local is initialised once, and C++ guarantees that even when threads arrive together,
// so every benchmark and every thread share one signed-in manager. Its client factory only bumps
// clients_built and returns null, so any attempt to build an account-service client shows up in
// the counter.
std::shared_ptr<account::SessionManager> fresh_session() {
  static std::shared_ptr<account::SessionManager> manager = [] {
    auto built = std::make_shared<account::SessionManager>(
        []() -> std::shared_ptr<account::LicenseClient> {
          ++clients_built;
          return nullptr;
        },
        std::make_shared<CountingTokenStore>());
    // The JSON payload carrying the user id and role list is base64url-encoded and placed between
    // two fixed dot-separated segments, giving a token-shaped string for consume_tokens.
    const std::string payload = core::dump_json(core::Json{{"sub", "u-1"}, {"roles", {"admin", "developer"}}});
    built->consume_tokens(account::TokenPair{"e30." + core::base64url_encode(payload) + ".sig", "rt", 3600, 86400, "u-1",
                                             "user@example.test", "A User"});
    return built;
  }();
  return manager;
}

// Google Benchmark sums user counters across threads, so only thread 0 writes them; otherwise a
// four-thread run would report each figure four times.
void report_side_effects(benchmark::State& state, long reads_before) {
  if (state.thread_index() != 0) return;
  state.counters["storage_reads"] = static_cast<double>(storage_reads - reads_before);
  state.counters["clients_built"] = static_cast<double>(clients_built.load());
}

void BM_SessionStatus(benchmark::State& state) {
  auto manager = fresh_session();
  // Taken before the loop, so reads caused by building the manager or by earlier benchmarks are
  // not counted; e.g. 5 reads before and 5 after reports 0.
  const long reads_before = storage_reads;
  for (auto _ : state) benchmark::DoNotOptimize(manager->status());
  report_side_effects(state, reads_before);
}
// Registers one run with a single thread and one with four, all calling status() on the same
// manager.
BENCHMARK(BM_SessionStatus)->Threads(1)->Threads(4);

void BM_SessionStatusWithRefreshCheck(benchmark::State& state) {
  auto manager = fresh_session();
  const long reads_before = storage_reads;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager->refresh_if_needed());
    benchmark::DoNotOptimize(manager->status());
  }
  report_side_effects(state, reads_before);
}
BENCHMARK(BM_SessionStatusWithRefreshCheck)->Threads(1)->Threads(4);

}  // namespace
