// Start-up of the real backend until GET / first answers, in three account situations: nobody signed
// in; a stored session restored from the fake account service; a stored session whose account service
// accepts the connection and never answers (the start-up waits only a short while for the restore).
// Prints each run's time and the median per situation.
//
//   auth_startup_bench [runs=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/backend_process.h"
#include "fakes/fake_account_service.h"
#include "fakes/net_fake_server.h"

namespace {

using corvantis::testing::BackendProcess;
using corvantis::testing::EnvMap;
using Clock = std::chrono::steady_clock;

// Milliseconds until the backend answered GET /; -1 when it did not start.
double time_to_first_answer(const EnvMap& env, const std::string& auth_json) {
  BackendProcess backend(env);
  if (!auth_json.empty()) corvantis::testing::write_text(backend.home() / ".corvantis" / "auth.json", auth_json);
  const auto start = Clock::now();
  if (!backend.start(true, std::chrono::seconds(30))) return -1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  backend.stop();
  return ms;
}

void report(const char* situation, std::vector<double> runs) {
  std::printf("%-58s", situation);
  for (double ms : runs) std::printf(" %7.1f", ms);
  std::sort(runs.begin(), runs.end());
  std::printf("   median %.1f ms\n", runs[runs.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  corvantis::testing::FakeAccountService fake;
  fake.add_user({"u-bench", "bench@example.com", "Bench", {"developer"}});
  corvantis::testing::NetFakeServer silent(
      [](const corvantis::testing::NetFakeRequest&, corvantis::testing::NetFakeConnection& connection) {
        connection.stall(std::chrono::seconds(30));
      });

  std::vector<double> signed_out, restored, unanswered;
  for (int i = 0; i < runs; ++i) {
    signed_out.push_back(time_to_first_answer({{"CORVANTIS_LICENSE_BASE_URL", fake.base_url()}}, ""));
    const std::string token = fake.issue_tokens("u-bench").refresh_token;
    restored.push_back(time_to_first_answer({{"CORVANTIS_LICENSE_BASE_URL", fake.base_url()}},
                                            R"({"refresh_token": ")" + token + R"("})"));
    unanswered.push_back(time_to_first_answer({{"CORVANTIS_LICENSE_BASE_URL", silent.url("")}},
                                              R"({"refresh_token": "rt-bench"})"));
  }
  std::printf("start-up until GET / answers (ms per run)\n");
  report("nobody signed in", signed_out);
  report("stored session, account service answers", restored);
  report("stored session, account service never answers", unanswered);
  const bool all_started = std::none_of(unanswered.begin(), unanswered.end(), [](double ms) { return ms < 0; });
  return all_started ? 0 : 1;
}
