// The session store over the real account-service client on a scripted transport (which can hold a
// refresh while the test signs out or in), with the refresh token in memory or in a real auth.json.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/scoped_env.h"
#include "corvantis/account/installation.h"
#include "corvantis/account/session.h"
#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "fakes/fake_account_service.h"
#include "fakes/keyring_session.h"
#include "fakes/test_support.h"
#include <gtest/gtest.h>

namespace corvantis::account {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Wall-clock seconds since the epoch. This is the scale of access_token_expires_at, which the
// tests compare against it with a 5-second tolerance.
long long seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds a token shaped like a JWT: a base64url header, a base64url JSON payload, and the literal
// "sig" as the third part. Only the payload is read by the decoding code under test.
std::string jwt_with(const Json& payload) {
  return core::base64url_encode("{\"alg\":\"HS256\"}") + "." + core::base64url_encode(core::dump_json(payload)) + ".sig";
}

Json token_answer(const std::string& refresh_token, long long expires_in, const Json& roles = Json::array({"admin"}),
                  const std::string& user_id = "u-1") {
  // The access token carries the refresh token as its "jti", so every rotated answer also has a
  // different access token. The refresh lifetime is always 86400 here.
  return Json{{"access_token", jwt_with(Json{{"sub", user_id}, {"roles", roles}, {"jti", refresh_token}})},
              {"refresh_token", refresh_token},
              {"access_token_expires_in", expires_in},
              {"refresh_token_expires_in", 86400},
              {"user", {{"user_id", user_id}, {"email", user_id + "@example.test"}, {"display_name", "User " + user_id}}}};
}

TokenPair pair_for(const std::string& user_id, const std::string& refresh_token, long long expires_in = 3600) {
  // The fields are, in order: access token, refresh token, access lifetime, refresh lifetime, user
  // id, email, and display name. The access token always grants developer and architect.
  return TokenPair{jwt_with(Json{{"sub", user_id}, {"roles", {"developer", "architect"}}}), refresh_token, expires_in, 86400,
                   user_id, user_id + "@example.test", "User " + user_id};
}

// Answers each POST /v1/auth/refresh with what the script says; can hold a refresh until released.
class ScriptedRefreshTransport final : public AccountTransport {
 public:
  using Script = std::function<HttpResponse(const std::string& refresh_token)>;

  // Each call is counted and its refresh_token recorded under the lock, then wakes wait_for_calls.
  // It then blocks while hold() is in force, before any answer is chosen. Calls to other URLs are
  // counted too, even though they end in 404.
  HttpResponse request(const std::string& method, const std::string& url, const std::optional<core::Json>& body,
                       const HeaderPairs& headers) override {
    std::string token;
    {
      std::unique_lock lock(mutex_);
      ++calls_;
      // A missing body, or a body without refresh_token, is recorded as an empty string.
      sent_tokens_.push_back(body ? body->value("refresh_token", "") : "");
      token = sent_tokens_.back();
      entered_.notify_all();
      // The wait releases the mutex, so the test thread can still call release(), calls() and
      // sent_tokens() while a request is parked here.
      released_.wait(lock, [this] { return !holding_; });
    }
    // "/v1/auth/refresh" is 16 characters long. The length check comes first so that substr is
    // never given a start past the end of a short URL.
    if (url.size() < 16 || url.substr(url.size() - 16) != "/v1/auth/refresh") return {404, Json::object()};
    // The script runs outside the lock. A script that throws makes request throw that exception to
    // the client.
    return script_(token);
  }

  void script(Script script) { script_ = std::move(script); }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }
  void wait_for_calls(int count) {
    std::unique_lock lock(mutex_);
    entered_.wait(lock, [&] { return calls_ >= count; });
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> sent_tokens() const {
    std::lock_guard lock(mutex_);
    return sent_tokens_;
  }

 private:
  // A test that never sets a script sees every refresh fail with a 500.
  Script script_ = [](const std::string&) -> HttpResponse { return {500, Json::object()}; };
  mutable std::mutex mutex_;
  std::condition_variable entered_;
  std::condition_variable released_;
  bool holding_ = false;
  int calls_ = 0;
  std::vector<std::string> sent_tokens_;
};

// An in-memory refresh-token store. The saves counter goes up only on save, not on clear, so a
// test can tell that a racing refresh wrote nothing.
class MemoryTokenStore final : public RefreshTokenStore {
 public:
  std::optional<std::string> load() override {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void save(const std::string& token) override {
    std::lock_guard lock(mutex_);
    token_ = token;
    ++saves_;
  }
  void clear() override {
    std::lock_guard lock(mutex_);
    token_.reset();
  }
  int saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  int saves_ = 0;
};

class SessionTest : public ::testing::Test {
 protected:
  // HOME and the config directory point into a fresh temporary directory, so any files the default
  // store or installation ID write land there. The offline switch and the session-bus address are
  // removed from the inherited environment. The installation-ID cache is reset so an ID from
  // another test's home is not reused.
  SessionTest() {
    env_.set("HOME", home_.path().string());
    env_.set("CORVANTIS_CONFIG_DIR", (home_.path() / "config").string());
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    env_.unset("CORVANTIS_OFFLINE");
    reset_installation_id_cache();
  }
  ~SessionTest() override { reset_installation_id_cache(); }

  SessionManager::ClientSource client_source() {
    // The lambda captures transport_ when client_source is called, and builds a new LicenseClient
    // each time it runs. A test that swaps transport_ must do so before calling manager_over, as
    // the loops below do.
    return [transport = transport_] { return std::make_shared<LicenseClient>("http://account.invalid", transport); };
  }
  std::shared_ptr<SessionManager> manager_over(std::shared_ptr<RefreshTokenStore> store) {
    return std::make_shared<SessionManager>(client_source(), std::move(store));
  }
  // A manager right after a restart: a stored refresh token, nothing in memory.
  std::shared_ptr<SessionManager> restarted_with(const std::string& refresh_token) {
    // This goes through save, so it also increases the store's saves counter.
    store_->save(refresh_token);
    return manager_over(store_);
  }

  testing::TempDir home_;
  testing::ScopedEnv env_;
  std::shared_ptr<ScriptedRefreshTransport> transport_ = std::make_shared<ScriptedRefreshTransport>();
  // The fixture and every manager share this store, so a test can read what a manager saved or
  // cleared.
  std::shared_ptr<MemoryTokenStore> store_ = std::make_shared<MemoryTokenStore>();
};

TEST(AccessTokenClaims, DecodesThePayloadWithoutItsPadding) {
  struct Case {
    std::string token;
    Json claims;
  };
  const std::string payload_one_pad = core::base64url_encode("{\"roles\":[\"ab\"]}");   // 16 bytes: '=' dropped
  const std::string payload_two_pads = core::base64url_encode("{\"roles\":[\"a\"]}");   // 15 bytes: "==" dropped
  // Anything that does not decode to a JSON object becomes an empty object: an empty string, a
  // single part, bad base64, text that is not JSON, or a JSON array. A payload with its base64
  // padding stripped still decodes. The last case shows that a token with no signature part is
  // accepted too.
  const Case cases[] = {
      {"", Json::object()},
      {"only-one-part", Json::object()},
      {"head.!!not-base64!!.sig", Json::object()},
      {"head." + core::base64url_encode("not json") + ".sig", Json::object()},
      {"head." + core::base64url_encode("[1,2]") + ".sig", Json::object()},
      {"head." + payload_one_pad + ".sig", Json{{"roles", {"ab"}}}},
      {"head." + payload_two_pads, Json{{"roles", {"a"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_access_token_claims(c.token), c.claims) << c.token;
}

TEST(AccessTokenRoles, ComeFromTheRolesClaimElseDeveloper) {
  struct Case {
    std::string token;
    std::vector<std::string> roles;
  };
  // Array elements become strings, so 7 becomes "7". A token whose roles claim is missing, empty
  // or not an array, and a token that cannot be read at all, each fall back to the single role
  // "developer".
  const Case cases[] = {
      {jwt_with(Json{{"roles", {"admin", "business"}}}), {"admin", "business"}},
      {jwt_with(Json{{"roles", {"architect", 7}}}), {"architect", "7"}},
      {jwt_with(Json{{"sub", "u"}}), {"developer"}},
      {jwt_with(Json{{"roles", Json::array()}}), {"developer"}},
      {jwt_with(Json{{"roles", "admin"}}), {"developer"}},
      {"garbage", {"developer"}},
      {"", {"developer"}},
  };
  for (const auto& c : cases) EXPECT_EQ(roles_from_access_token(c.token), c.roles) << c.token;
}

TEST_F(SessionTest, ConsumedTokensSignTheUserInFromMemory) {
  auto manager = manager_over(store_);
  EXPECT_FALSE(manager->status().signed_in);
  EXPECT_FALSE(manager->session().has_refresh_token);

  // The generation counts session changes. Signing in by consume_tokens and signing out each add
  // one; a refresh adds nothing, as a later test shows.
  const auto before = manager->generation();
  SignedInUser user = manager->consume_tokens(pair_for("u-7", "rt-7", 3600));
  EXPECT_EQ(manager->generation(), before + 1);
  EXPECT_EQ(user.user_id, "u-7");
  EXPECT_EQ(user.roles, (std::vector<std::string>{"developer", "architect"}));
  // consume_tokens writes the refresh token to the store straight away, not only at the next
  // refresh.
  EXPECT_EQ(store_->load(), "rt-7");

  AuthStatus status = manager->status();
  ASSERT_TRUE(status.signed_in);
  EXPECT_EQ(status.user->to_json(), (Json{{"user_id", "u-7"},
                                          {"email", "u-7@example.test"},
                                          {"display_name", "User u-7"},
                                          {"avatar_url", nullptr},
                                          {"roles", {"developer", "architect"}}}));
  ASSERT_TRUE(status.access_token_expires_at);
  // The expiry is the current time plus the given lifetime. Here that is about now + 3600.
  EXPECT_NEAR(static_cast<double>(*status.access_token_expires_at), static_cast<double>(seconds_now() + 3600), 5);

  AuthSession session = manager->session();
  EXPECT_TRUE(session.has_refresh_token);
  EXPECT_EQ(session.access_token, pair_for("u-7", "rt-7").access_token);
  EXPECT_EQ(session.roles, user.roles);

  manager->sign_out_locally();
  EXPECT_EQ(manager->generation(), before + 2);
  EXPECT_FALSE(manager->status().signed_in);
  EXPECT_FALSE(manager->status().access_token_expires_at);
  EXPECT_EQ(manager->session().access_token, "");
  EXPECT_EQ(manager->session().access_token_expires_at, 0);
  EXPECT_TRUE(manager->session().roles.empty());
  EXPECT_EQ(store_->load(), std::nullopt);
  // Only the memory state and the store are cleared; the transport records no call.
  EXPECT_EQ(transport_->calls(), 0);  // signing out locally never calls the service
}

TEST_F(SessionTest, ANegativeLifetimeMakesTheAccessTokenExpireNow) {
  auto manager = manager_over(store_);
  manager->consume_tokens(pair_for("u-1", "rt", -500));
  // A lifetime of -500 gives an expiry of now, not now - 500.
  EXPECT_NEAR(static_cast<double>(*manager->status().access_token_expires_at), static_cast<double>(seconds_now()), 5);
}

TEST_F(SessionTest, TheLeewayDecidesWhetherARefreshIsMade) {
  struct Case {
    long long seconds_left;
    bool refreshes;
  };
  // With 20 or 0 seconds left a refresh is sent; with 60 left none is. So the leeway is more than
  // 20 seconds and at most 60.
  for (const Case c : {Case{20, true}, Case{60, false}, Case{0, true}}) {
    // A fresh transport is made for each case, before manager_over captures it, so the call count
    // starts at 0. The shared store is simply overwritten by each consume_tokens.
    transport_ = std::make_shared<ScriptedRefreshTransport>();
    transport_->script([](const std::string&) { return HttpResponse{200, token_answer("rt-new", 3600)}; });
    auto manager = manager_over(store_);
    manager->consume_tokens(pair_for("u-1", "rt-old", c.seconds_left));
    EXPECT_EQ(manager->refresh_if_needed(), c.refreshes) << c.seconds_left << " s left";
    EXPECT_EQ(transport_->calls(), c.refreshes ? 1 : 0) << c.seconds_left << " s left";
    EXPECT_EQ(store_->load(), c.refreshes ? "rt-new" : "rt-old");
  }
}

TEST_F(SessionTest, ARestartedStoreIsRestoredFromItsRefreshToken) {
  transport_->script([](const std::string& sent) {
    // Only the stored token earns "rt-rotated". If any other token were sent, the store would end
    // up holding "wrong".
    return HttpResponse{200, token_answer(sent == "rt-stored" ? "rt-rotated" : "wrong", 900, Json::array({"business"}), "u-9")};
  });
  // A manager that has only a stored refresh token reports signed out until a refresh runs.
  // refresh_if_needed treats the missing access token as a reason to refresh.
  auto manager = restarted_with("rt-stored");
  EXPECT_FALSE(manager->status().signed_in);
  const auto generation = manager->generation();

  EXPECT_TRUE(manager->refresh_if_needed());
  EXPECT_EQ(transport_->sent_tokens(), (std::vector<std::string>{"rt-stored"}));
  EXPECT_EQ(store_->load(), "rt-rotated");
  AuthStatus status = manager->status();
  ASSERT_TRUE(status.signed_in);
  EXPECT_EQ(status.user->user_id, "u-9");
  EXPECT_EQ(status.user->roles, (std::vector<std::string>{"business"}));
  // This reuses the generation taken before the refresh. The refresh restored a user but did not
  // bump the counter.
  EXPECT_EQ(manager->generation(), generation);  // a refresh is not a new session
  EXPECT_FALSE(manager->refresh_if_needed());    // fresh now
  EXPECT_EQ(transport_->calls(), 1);
}

TEST_F(SessionTest, WithoutARefreshTokenNothingIsSent) {
  auto manager = manager_over(store_);
  EXPECT_FALSE(manager->refresh_if_needed());
  // With the store empty, neither the lazy nor the forced refresh reaches the transport.
  EXPECT_FALSE(manager->force_refresh());
  EXPECT_EQ(transport_->calls(), 0);
}

TEST_F(SessionTest, ARefusedRefreshTokenSignsOutAndOtherFailuresChangeNothing) {
  struct Case {
    const char* name;
    std::function<HttpResponse(const std::string&)> answer;
    bool signs_out;
  };
  // A 400 or 401 means the service refused the refresh token: the user is signed out, the store is
  // cleared, and the generation goes up. A 403, a 500, a network error, or any other exception
  // keeps the session, the stored token and the generation. The forced and lazy paths are checked
  // for each case.
  const Case cases[] = {
      {"400", [](const std::string&) { return HttpResponse{400, Json{{"error", "invalid_grant"}}}; }, true},
      {"401", [](const std::string&) { return HttpResponse{401, Json{{"error", "refresh_token_reused"}}}; }, true},
      {"403", [](const std::string&) { return HttpResponse{403, Json::object()}; }, false},
      {"500", [](const std::string&) { return HttpResponse{500, Json{{"raw", "<html>down</html>"}}}; }, false},
      {"network",
       [](const std::string&) -> HttpResponse { throw LicenseClientError("network error: refused", std::nullopt, "network"); },
       false},
      {"unexpected", [](const std::string&) -> HttpResponse { throw std::runtime_error("boom"); }, false},
  };
  for (const auto& c : cases) {
    for (bool forced : {false, true}) {
      // Each of the twelve runs gets its own transport and store, so the counts and the stored
      // token come only from that run.
      transport_ = std::make_shared<ScriptedRefreshTransport>();
      transport_->script(c.answer);
      store_ = std::make_shared<MemoryTokenStore>();
      auto manager = manager_over(store_);
      // With 5 seconds left the token is inside the leeway, so even the lazy path sends exactly
      // one request.
      manager->consume_tokens(pair_for("u-1", "rt-1", 5));  // about to expire
      const auto generation = manager->generation();

      EXPECT_FALSE(forced ? manager->force_refresh() : manager->refresh_if_needed()) << c.name;
      EXPECT_EQ(transport_->calls(), 1) << c.name;
      if (c.signs_out) {
        EXPECT_FALSE(manager->status().signed_in) << c.name;
        EXPECT_EQ(store_->load(), std::nullopt) << c.name;
        EXPECT_EQ(manager->generation(), generation + 1) << c.name;
      } else {
        EXPECT_TRUE(manager->status().signed_in) << c.name;
        EXPECT_EQ(store_->load(), "rt-1") << c.name;
        EXPECT_EQ(manager->generation(), generation) << c.name;
      }
    }
  }
}

// A storage or client that fails in its own way is a failed refresh, and the next caller is not left
// waiting for a refresh that never finished.
TEST_F(SessionTest, AFailingStorageOrClientIsAFailedRefresh) {
  // A store whose load throws. Both calls must return false. The second call returning at all
  // shows the first did not leave a refresh marked as running, and the session then reports no
  // refresh token.
  class UnreadableStore final : public RefreshTokenStore {
   public:
    std::optional<std::string> load() override { throw std::runtime_error("storage unreadable"); }
    void save(const std::string&) override {}
    void clear() override {}
  };
  auto unreadable = manager_over(std::make_shared<UnreadableStore>());
  EXPECT_FALSE(unreadable->refresh_if_needed());
  EXPECT_FALSE(unreadable->refresh_if_needed());
  EXPECT_FALSE(unreadable->session().has_refresh_token);

  store_->save("rt-1");
  // A client source that yields a null client makes both refreshes fail without touching the store
  // or the transport.
  auto without_client = std::make_shared<SessionManager>([] { return std::shared_ptr<LicenseClient>(); }, store_);
  EXPECT_FALSE(without_client->refresh_if_needed());
  EXPECT_FALSE(without_client->force_refresh());
  EXPECT_EQ(store_->load(), "rt-1");
  EXPECT_EQ(transport_->calls(), 0);
}

TEST_F(SessionTest, OfflineKeepsTheStoredToken) {
  env_.set("CORVANTIS_OFFLINE", "1");
  store_->save("rt-kept");
  // The real transport refuses at once when offline; the scripted one is never reached.
  auto offline_manager = std::make_shared<SessionManager>(
      [] { return std::make_shared<LicenseClient>("http://127.0.0.1:9", default_account_transport()); }, store_);
  EXPECT_FALSE(offline_manager->refresh_if_needed());
  // Going offline counts as a failure, not a refusal, so the stored token survives for a later
  // run.
  EXPECT_EQ(store_->load(), "rt-kept");
  EXPECT_FALSE(offline_manager->status().signed_in);
}

TEST_F(SessionTest, ForceRefreshRefreshesAFreshToken) {
  transport_->script([](const std::string&) { return HttpResponse{200, token_answer("rt-forced", 3600, Json::array({"admin"}))}; });
  auto manager = manager_over(store_);
  manager->consume_tokens(pair_for("u-1", "rt-1", 3600));
  // force_refresh ignores the leeway: 3600 seconds are left, yet a request is sent and the roles
  // are replaced by those in the answer.
  EXPECT_TRUE(manager->force_refresh());
  EXPECT_EQ(transport_->calls(), 1);
  EXPECT_EQ(manager->status().user->roles, (std::vector<std::string>{"admin"}));
  EXPECT_EQ(store_->load(), "rt-forced");
}

// Callers that all find the token expired while a refresh runs wait for it instead of sending the
// token it is rotating (which the service would refuse, signing the user out).
TEST_F(SessionTest, ConcurrentCallersShareOneRefresh) {
  std::atomic<int> issued{0};
  // Only "rt-0" is accepted, and each accepted request issues the next number. A second request
  // with "rt-0" would push the stored token to "rt-2", and one with "rt-1" would be refused and
  // sign the user out.
  transport_->script([&](const std::string& sent) {
    if (sent != "rt-0") return HttpResponse{401, Json{{"error", "refresh_token_reused"}}};
    return HttpResponse{200, token_answer("rt-" + std::to_string(++issued), 3600)};
  });
  auto manager = restarted_with("rt-0");
  // The hold is set before any caller starts, so the first request parks in the transport.
  transport_->hold();

  constexpr int kCallers = 8;
  std::atomic<int> refreshed{0};
  std::vector<std::thread> callers;
  callers.emplace_back([&] { refreshed += manager->refresh_if_needed() ? 1 : 0; });
  // Waiting for the first call makes sure its request is in flight before the other seven callers
  // start, so all of them find a refresh already running.
  transport_->wait_for_calls(1);
  for (int i = 1; i < kCallers; ++i) callers.emplace_back([&] { refreshed += manager->refresh_if_needed() ? 1 : 0; });
  // Give the late callers time to reach the running refresh; any that sent a second request would be
  // counted below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  transport_->release();
  for (auto& t : callers) t.join();

  EXPECT_EQ(transport_->calls(), 1);
  // At least one caller must report true. What the waiting callers return is not pinned down.
  EXPECT_GE(refreshed.load(), 1);
  EXPECT_TRUE(manager->status().signed_in);
  EXPECT_EQ(store_->load(), "rt-1");
}

struct RaceCase {
  const char* name;
  int status;  // what the held refresh finally answers
  // PrintTo lets gtest print a case by its name rather than as raw bytes.
  friend void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }
};

class RefreshRaceTest : public SessionTest, public ::testing::WithParamInterface<RaceCase> {
 protected:
  // Starts a refresh of u-1's session and returns once its request is held at the service.
  std::thread start_held_refresh(std::shared_ptr<SessionManager> manager, std::atomic<bool>& result) {
    const int status = GetParam().status;
    transport_->script([status](const std::string&) {
      // Status 200 rotates u-1's token; any other status refuses it with invalid_grant.
      return status == 200 ? HttpResponse{200, token_answer("rt-u1-rotated", 3600, Json::array({"admin"}), "u-1")}
                           : HttpResponse{status, Json{{"error", "invalid_grant"}}};
    });
    transport_->hold();
    std::thread refresh([manager, &result] { result = manager->refresh_if_needed(); });
    transport_->wait_for_calls(1);
    return refresh;
  }
};

TEST_P(RefreshRaceTest, ARefreshFinishingAfterASignOutStoresNothing) {
  auto manager = restarted_with("rt-u1");
  // result starts as true, so reading false afterwards proves the refresh thread wrote it.
  std::atomic<bool> result{true};
  std::thread refresh = start_held_refresh(manager, result);

  manager->sign_out_locally();
  // The save count is taken after the sign-out, so any save made by the refresh finishing late
  // would show as a difference.
  const int saves = store_->saves();
  transport_->release();
  refresh.join();

  EXPECT_FALSE(result.load());
  EXPECT_FALSE(manager->status().signed_in);
  EXPECT_FALSE(manager->status().access_token_expires_at);
  EXPECT_EQ(store_->load(), std::nullopt);
  EXPECT_EQ(store_->saves(), saves);
}

TEST_P(RefreshRaceTest, ARefreshFinishingAfterAnotherSignInLeavesTheNewUser) {
  auto manager = restarted_with("rt-u1");
  std::atomic<bool> result{true};
  std::thread refresh = start_held_refresh(manager, result);

  // The sign-in happens while u-1's refresh is parked. The late answer is dropped whether it is a
  // success or a refusal: it neither replaces u-2 nor signs u-2 out.
  manager->consume_tokens(pair_for("u-2", "rt-u2"));
  transport_->release();
  refresh.join();

  EXPECT_FALSE(result.load());
  ASSERT_TRUE(manager->status().signed_in);
  EXPECT_EQ(manager->status().user->user_id, "u-2");
  EXPECT_EQ(store_->load(), "rt-u2");
}

// The names "Success" and "Refused" become the suffixes of the parameterised test names.
INSTANTIATE_TEST_SUITE_P(Answers, RefreshRaceTest,
                         ::testing::Values(RaceCase{"Success", 200}, RaceCase{"Refused", 401}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, ATokenLeftInAuthJsonSignsTheUserIn) {
  const fs::path auth = home_.path() / "config" / "auth.json";
  // The default store reads the token from auth.json under the config directory set by the
  // fixture.
  testing::write_text(auth, "{\"refresh_token\": \"rt-from-last-run\"}");
  transport_->script([](const std::string& sent) {
    return sent == "rt-from-last-run" ? HttpResponse{200, token_answer("rt-next", 3600, Json::array({"architect"}), "u-5")}
                                      : HttpResponse{401, Json::object()};
  });
  auto manager = manager_over(default_refresh_token_store());
  EXPECT_TRUE(manager->session().has_refresh_token);
  EXPECT_TRUE(manager->refresh_if_needed());
  ASSERT_TRUE(manager->status().signed_in);
  EXPECT_EQ(manager->status().user->user_id, "u-5");
  // The rotated token is written back to the same file, with refresh_token as its only key.
  EXPECT_EQ(Json::parse(core::read_file(auth)), (Json{{"refresh_token", "rt-next"}}));

  manager->sign_out_locally();
  // Signing out deletes the file rather than leaving it empty.
  EXPECT_FALSE(fs::exists(auth));
  EXPECT_FALSE(manager->session().has_refresh_token);
}

TEST_F(SessionTest, TheProcessWideManagerIsBuiltOnceAndCanBeReplaced) {
  // Setting null makes the next get_session_manager build a new manager lazily. Repeated gets then
  // return that same one, until it is replaced or reset. The final reset keeps the manager built
  // here away from later tests.
  set_session_manager(nullptr);
  auto first = get_session_manager();
  EXPECT_EQ(get_session_manager(), first);
  auto mine = manager_over(store_);
  set_session_manager(mine);
  EXPECT_EQ(get_session_manager(), mine);
  set_session_manager(nullptr);
  auto rebuilt = get_session_manager();
  EXPECT_NE(rebuilt, mine);
  EXPECT_NE(rebuilt, nullptr);
  set_session_manager(nullptr);
}

// The store against the stateful account fake over real HTTP, where a refresh token sent twice is
// refused as reused (which would sign the user out); the last test keeps the token in a real keyring.
class SessionOverAccountServiceTest : public SessionTest {
 protected:
  SessionOverAccountServiceTest() {
    // The fake service is seeded with u-42, who holds the architect role.
    service_.add_user(testing::FakeAccountUser{"u-42", "ada@example.test", "Ada", {"architect"}});
  }
  std::shared_ptr<SessionManager> manager_on_service(std::shared_ptr<RefreshTokenStore> store) {
    // Each client uses the real default transport against the fake's URL, so requests travel over
    // real HTTP.
    return std::make_shared<SessionManager>(
        [base = service_.base_url()] { return std::make_shared<LicenseClient>(base, default_account_transport()); },
        std::move(store));
  }
  TokenPair signed_in_pair() {
    // The tokens are issued for this installation's ID. The 900 and 86400 lifetimes are chosen by
    // the test, not reported by the service.
    auto tokens = service_.issue_tokens("u-42", get_installation_id());
    return TokenPair{tokens.access_token, tokens.refresh_token, 900, 86400, "u-42", "ada@example.test", "Ada"};
  }

  testing::FakeAccountService service_;
};

TEST_F(SessionOverAccountServiceTest, CallersRestoringAtOnceSendTheStoredTokenOnce) {
  store_->save(signed_in_pair().refresh_token);
  auto manager = manager_on_service(store_);
  service_.hold_refreshes();
  std::vector<std::thread> callers;
  // The six callers start with no ordering between them. Waiting for the fake to receive one
  // refresh, then pausing, gives any duplicate request time to arrive.
  for (int i = 0; i < 6; ++i) callers.emplace_back([&] { manager->refresh_if_needed(); });
  ASSERT_TRUE(service_.wait_for_refreshes(1, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a wrong second request
  service_.release_refreshes();
  for (auto& t : callers) t.join();

  EXPECT_EQ(service_.counters().refreshes, 1);
  ASSERT_TRUE(manager->status().signed_in);
  EXPECT_EQ(manager->status().user->roles, (std::vector<std::string>{"architect"}));
  // A single live token for u-42 shows that no second rotation or refusal happened behind the one
  // counted refresh.
  EXPECT_EQ(service_.live_refresh_tokens("u-42"), 1);
  EXPECT_NE(store_->load(), std::nullopt);
}

TEST_F(SessionOverAccountServiceTest, ASignOutDuringAHeldRefreshStaysSignedOut) {
  auto manager = manager_on_service(store_);
  manager->consume_tokens(signed_in_pair());
  service_.hold_refreshes();
  // force_refresh sends a request even though the 900-second token is fresh, so the request parks
  // in the held fake.
  std::thread refresh([&] { manager->force_refresh(); });
  ASSERT_TRUE(service_.wait_for_refreshes(1, std::chrono::seconds(10)));
  manager->sign_out_locally();
  service_.release_refreshes();
  refresh.join();

  EXPECT_FALSE(manager->status().signed_in);
  EXPECT_EQ(store_->load(), std::nullopt);
}

TEST_F(SessionOverAccountServiceTest, ARefusedRefreshTokenLeavesNothingToSignInWith) {
  auto manager = manager_on_service(store_);
  manager->consume_tokens(signed_in_pair());
  // Only the next refresh is answered 401. After that the store is empty, so the later
  // refresh_if_needed has nothing to send and the count stays 1.
  service_.fail_next("POST /v1/auth/refresh", 401, "{\"error\": \"invalid_grant\"}");
  EXPECT_FALSE(manager->force_refresh());
  EXPECT_FALSE(manager->status().signed_in);
  EXPECT_EQ(store_->load(), std::nullopt);
  EXPECT_FALSE(manager->refresh_if_needed());
  EXPECT_EQ(service_.counters().refreshes, 1);
}

TEST_F(SessionOverAccountServiceTest, TheSessionSurvivesARestartThroughTheKeyring) {
  // The test is skipped when the keyring programs are absent; otherwise KeyringSession starts a
  // keyring for this test.
  if (auto missing = testing::KeyringSession::missing_programs()) GTEST_SKIP() << *missing;
  testing::KeyringSession keyring;
  ASSERT_TRUE(keyring.started()) << keyring.failure();

  // While a keyring is running, the default store keeps the token there, and auth.json is never
  // written.
  manager_on_service(default_refresh_token_store())->consume_tokens(signed_in_pair());
  EXPECT_FALSE(fs::exists(home_.path() / "config" / "auth.json"));

  // A second manager over a new default store stands for a restart. It can sign in only with the
  // token the keyring kept.
  auto restarted = manager_on_service(default_refresh_token_store());
  EXPECT_FALSE(restarted->status().signed_in);
  EXPECT_TRUE(restarted->refresh_if_needed());
  ASSERT_TRUE(restarted->status().signed_in);
  EXPECT_EQ(restarted->status().user->email, "ada@example.test");

  restarted->sign_out_locally();
  // After sign-out the keyring holds no token, so this manager sends nothing, and the one counted
  // refresh is the restart's.
  auto after_sign_out = manager_on_service(default_refresh_token_store());
  EXPECT_FALSE(after_sign_out->refresh_if_needed());
  EXPECT_FALSE(after_sign_out->status().signed_in);
  EXPECT_EQ(service_.counters().refreshes, 1);
}

}  // namespace
}  // namespace corvantis::account
