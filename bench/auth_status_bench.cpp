// GET /api/auth/status with a fresh session: the handler alone (called in-process), and the whole
// request through a real server and HTTP client on loopback beside a route that answers {} on the same
// server (the cost of the HTTP path itself); p50, p90, p99 and max of each. Also what the answers cost
// besides: requests that reached the account service and reads of the refresh-token storage during the
// measured loops (both should be 0: a fresh session answers from memory). Exits with status 1 when
// either is not 0.
//
//   auth_status_bench [requests=5000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "corvantis/account/installation.h"
#include "corvantis/account/routes.h"
#include "corvantis/core/env.h"
#include "fakes/fake_account_service.h"
#include "fakes/server_harness.h"

namespace {

using corvantis::core::Json;
using Clock = std::chrono::steady_clock;

// The standard storage (auth.json in a temporary configuration directory here), with its reads counted.
class CountedTokenStore : public corvantis::account::RefreshTokenStore {
 public:
  explicit CountedTokenStore(std::shared_ptr<RefreshTokenStore> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> load() override {
    ++loads;
    return inner_->load();
  }
  void save(const std::string& token) override { inner_->save(token); }
  void clear() override { inner_->clear(); }
  std::atomic<int> loads{0};

 private:
  std::shared_ptr<RefreshTokenStore> inner_;
};

void expect_signed_in(const corvantis::testing::ClientResponse& answer) {
  if (answer.status != 200 || Json::parse(answer.body)["signed_in"] != true) {
    std::fprintf(stderr, "unexpected answer %ld: %s\n", answer.status, answer.body.c_str());
    std::exit(1);
  }
}

// Microseconds of each of `count` calls, sorted, after a tenth as many unmeasured ones.
std::vector<double> timed(int count, const std::function<void()>& call) {
  for (int i = 0; i < count / 10; ++i) call();
  std::vector<double> micros;
  micros.reserve(count);
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    call();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros;
}

void print(const char* what, const std::vector<double>& micros) {
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("%-38s %6zu calls: p50 %7.1f us, p90 %7.1f us, p99 %7.1f us, max %8.1f us\n", what, micros.size(), at(0.5),
              at(0.9), at(0.99), micros.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 5000;
  corvantis::testing::TempDir config;
  corvantis::testing::FakeAccountService fake;
  corvantis::core::Env::set("CORVANTIS_CONFIG_DIR", config.path().string());
  corvantis::core::Env::set("CORVANTIS_LICENSE_BASE_URL", fake.base_url());
  fake.add_user({"u-bench", "bench@example.com", "Bench", {"developer"}});

  corvantis::core::Env::unset("DBUS_SESSION_BUS_ADDRESS");
  auto store = std::make_shared<CountedTokenStore>(corvantis::account::default_refresh_token_store());
  auto session = std::make_shared<corvantis::account::SessionManager>(corvantis::account::build_default_client, store);
  session->consume_tokens(corvantis::account::build_default_client()->refresh(
      fake.issue_tokens("u-bench", corvantis::account::get_installation_id()).refresh_token));

  corvantis::account::AccountRouteDeps deps;
  deps.session = [session] { return session; };
  corvantis::http::Router auth, app;
  corvantis::account::register_auth_routes(auth, deps);
  app.mount("/api/auth", auth);
  app.get("/empty", [](const corvantis::http::Request&) { return corvantis::http::Response::json(Json::object()); });
  corvantis::testing::RunningServer server(app);

  const int service_before = fake.counters().requests;
  const int loads_before = store->loads;
  const auto match = app.find("GET", "/api/auth/status");
  corvantis::http::Request request;
  request.method = "GET";
  request.target = request.path = "/api/auth/status";
  std::vector<double> handler = timed(requests * 10, [&] {
    if (match.route->handler(request).status != 200) std::abort();
  });
  std::vector<double> status = timed(requests, [&] { expect_signed_in(corvantis::testing::send_request("GET", server.url("/api/auth/status"))); });
  std::vector<double> empty = timed(requests, [&] { corvantis::testing::send_request("GET", server.url("/empty")); });
  print("status handler alone", handler);
  print("GET /api/auth/status over HTTP", status);
  print("GET /empty over HTTP (same server)", empty);
  const int service_calls = fake.counters().requests - service_before;
  const int storage_reads = store->loads - loads_before;
  std::printf("account-service requests during the loops: %d; refresh-token storage reads: %d\n", service_calls, storage_reads);
  return service_calls == 0 && storage_reads == 0 ? 0 : 1;
}
