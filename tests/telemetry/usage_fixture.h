// A signed-in session against the fake account service, a usage log and an upload state in a fresh
// configuration directory, and an account transport that answers a failure on chosen requests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/scoped_env.h"
#include "corvantis/account/account_client.h"
#include "corvantis/account/session.h"
#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/telemetry/usage_log.h"
#include "corvantis/telemetry/usage_upload.h"
#include "fakes/fake_account_service.h"
#include "fakes/test_support.h"

namespace corvantis::telemetry::test {

// The real transport, except that the requests whose 1-based number is in `failures` get a 503.
class FailingNthTransport final : public account::AccountTransport {
 public:
  explicit FailingNthTransport(std::set<int> failures = {})
      : inner_(account::default_account_transport()), failures_(std::move(failures)) {}
  account::HttpResponse request(const std::string& method, const std::string& url,
                                const std::optional<core::Json>& body, const account::HeaderPairs& headers) override {
    // The counter is atomic, so concurrent requests get distinct numbers. It counts every request,
    // whether it fails or passes through.
    const int number = ++count_;
    // A failing request never reaches the inner transport.
    if (failures_.count(number)) return account::HttpResponse{503, core::Json{{"error", "busy"}}};
    return inner_->request(method, url, body, headers);
  }
  int count() const { return count_; }

 private:
  std::shared_ptr<account::AccountTransport> inner_;
  std::set<int> failures_;
  std::atomic<int> count_{0};
};

// Keeps the refresh token in memory behind a mutex. The session can load and save it from any
// thread without touching disk.
class UsageMemoryStore final : public account::RefreshTokenStore {
 public:
  std::optional<std::string> load() override {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void save(const std::string& token) override {
    std::lock_guard lock(mutex_);
    token_ = token;
  }
  void clear() override {
    std::lock_guard lock(mutex_);
    token_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> token_;
};

class UsageUploadFixture : public ::testing::Test {
 protected:
  UsageUploadFixture() {
    env_.set("CORVANTIS_CONFIG_DIR", (dir_.path() / "config").string());
    env_.set("CORVANTIS_LICENSE_BASE_URL", fake_.base_url());
    // Uploads are switched on, and any state-path or offline override inherited from the
    // environment is removed.
    env_.set("CORVANTIS_USAGE_UPLOAD", "1");
    env_.unset("CORVANTIS_USAGE_UPLOAD_STATE");
    env_.unset("CORVANTIS_OFFLINE");
    // With no override, record() writes to the default log under the new config directory. The
    // destructor resets the override again.
    set_sink_path_for_testing(std::nullopt);
    fake_.add_user({"u1", "ana@example.com", "Ana"});
    // The factory builds a fresh default client on each call.
    session_ = std::make_shared<account::SessionManager>(
        [] { return account::build_default_client(); }, std::make_shared<UsageMemoryStore>());
    // The fake issues tokens and the session takes them directly, so the fixture is signed in
    // without a refresh round trip.
    const auto issued = fake_.issue_tokens("u1");
    account::TokenPair pair;
    pair.access_token = issued.access_token;
    pair.refresh_token = issued.refresh_token;
    // Access tokens last 900 seconds and refresh tokens 86400 seconds.
    pair.access_token_expires_in = 900;
    pair.refresh_token_expires_in = 86400;
    pair.user_id = "u1";
    pair.email = "ana@example.com";
    pair.display_name = "Ana";
    session_->consume_tokens(pair);
  }
  ~UsageUploadFixture() override { set_sink_path_for_testing(std::nullopt); }

  std::filesystem::path log() const { return sink_path(); }
  std::filesystem::path state_file() const { return upload_state_path(); }

  // Records `count` events numbered from `first` in their scope.
  void record_events(int first, int count) {
    // Each scope is {"n": i}, so received_numbers can read the order back. For example,
    // record_events(3, 1) writes a single event with n 3.
    for (int i = first; i < first + count; ++i) record("tracker.push", {.scope = core::Json{{"n", i}}});
  }

  UploadDeps deps_with(std::shared_ptr<account::AccountTransport> transport) {
    UploadDeps deps;
    // Each call builds a client on the fake's base URL over the given transport, so a
    // FailingNthTransport can replace the real one.
    deps.client = [this, transport] { return std::make_shared<account::LicenseClient>(fake_.base_url(), transport); };
    deps.session = [this] { return session_; };
    return deps;
  }

  // The `n` of every event the fake accepted, in arrival order.
  std::vector<int> received_numbers() const {
    std::vector<int> numbers;
    for (const auto& event : fake_.usage_events()) numbers.push_back(event["scope"]["n"].get<int>());
    return numbers;
  }

  // The number of events in each POST /v1/usage the fake received.
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& request : fake_.requests()) {
      // Counts only POSTs whose target starts with /v1/usage; rfind with position 0 is a prefix
      // test.
      if (request.method != "POST" || request.target.rfind("/v1/usage", 0) != 0) continue;
      sizes.push_back(core::Json::parse(request.body)["events"].size());
    }
    return sizes;
  }

  // Parses the upload state file's text as JSON.
  core::Json stored_state() const { return core::Json::parse(core::read_file(state_file())); }

  corvantis::testing::TempDir dir_;
  corvantis::testing::ScopedEnv env_;
  corvantis::testing::FakeAccountService fake_;
  std::shared_ptr<account::SessionManager> session_;
};

}  // namespace corvantis::telemetry::test
