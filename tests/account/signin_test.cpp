// The browser sign-in through the routes, with a real HTTP client playing the browser against the fake
// account service and the loopback listener: the whole flow, forged and failed callbacks, the bounds on
// pending flows and their listeners, time-outs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "account_routes_fixture.h"
#include "corvantis/http/request.h"

namespace corvantis::account::test {
namespace {

using core::Json;
using namespace std::chrono_literals;

// The pieces of a /api/auth/start answer. The port is read from the callback URL by start().
struct StartedFlow {
  std::string state;
  std::string authorize_url;
  std::string callback_url;
  int port = 0;
};

// The query of a URL, decoded, in order.
std::vector<std::pair<std::string, std::string>> signin_query_of(const std::string& url) {
  // A URL without '?' yields an empty query, so no entries come back.
  auto mark = url.find('?');
  return http::QueryParams(mark == std::string::npos ? std::string_view{} : std::string_view(url).substr(mark + 1)).entries();
}

// A single blocking connect that returns true only if the connection is accepted. The socket is
// closed either way.
bool signin_can_connect(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits until the port refuses connections; false when it still accepts after `limit`.
bool signin_port_closes(int port, std::chrono::milliseconds limit = 10s) {
  // Tries every 20 ms until the limit passes, so the 10-second default allows about 500 attempts.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (!signin_can_connect("127.0.0.1", port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class SignInTest : public AccountRoutesFixture {
 protected:
  // The settings go to the routes fixture, so BoundedSignInTest can shrink the caps and timeouts.
  explicit SignInTest(SignInDeps settings = {}) : AccountRoutesFixture(std::move(settings)) {}

  StartedFlow start(const Json& body = Json{{"provider", "github"}}) {
    Json answer = expect(200, "POST", "/api/auth/start", body);
    StartedFlow flow{answer.value("state", ""), answer.value("authorize_url", ""), answer.value("callback_url", "")};
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_EQ(flow.callback_url.rfind(prefix, 0), 0u) << flow.callback_url;
    flow.port = std::atoi(flow.callback_url.c_str() + prefix.size());
    return flow;
  }
  Json poll(const std::string& state) { return expect(200, "POST", "/api/auth/poll", Json{{"state", state}}); }
  // Polls until the flow leaves "pending".
  Json outcome(const std::string& state) {
    // 500 polls 20 ms apart give the flow about 10 seconds to finish.
    for (int i = 0; i < 500; ++i) {
      Json answer = poll(state);
      if (answer["status"] != "pending") return answer;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the flow stayed pending";
    return Json::object();
  }
  // The code the fake's sign-in page hands back for `user_id`, as the browser would carry it.
  std::string code_for(const StartedFlow& flow, const std::string& user_id) {
    // The authorisation page must load first; then the code is taken from the fake directly. This
    // lets the test choose when, and with what query, the callback reaches the listener.
    auto page = corvantis::testing::http_get(flow.authorize_url);
    EXPECT_EQ(page.status, 200) << page.body;
    return fake_.authorize(flow.authorize_url, user_id);
  }
};

TEST_F(SignInTest, ABrowserSignInEndsSignedIn) {
  // Opening the authorisation page signs in u-ada and answers with a redirect, which the test
  // follows itself below.
  fake_.sign_in_automatically_as("u-ada", /*fake_follows=*/false);
  StartedFlow flow = start();
  EXPECT_EQ(flow.state.size(), 32u);
  // Searching for '/' from index 8 skips the "//" after the scheme, so the substring starts at the
  // listener's path.
  EXPECT_EQ(flow.callback_url.substr(flow.callback_url.find('/', 8)).rfind("/auth/callback?nonce=", 0), 0u);
  // "nonce=" is 6 characters, so this counts the characters after it.
  EXPECT_EQ(flow.callback_url.size() - flow.callback_url.find("nonce=") - 6, 32u);  // 128 bits in hex

  // The authorisation address has its three keys, the listener's address (with the nonce) among them.
  auto query = signin_query_of(flow.authorize_url);
  // The keys come in this order. A fourth key appears only when the start carries an invitation,
  // as the next test shows.
  ASSERT_EQ(query.size(), 3u);
  EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"provider", "github"}));
  EXPECT_EQ(query[1], (std::pair<std::string, std::string>{"installation_id", get_installation_id()}));
  EXPECT_EQ(query[2], (std::pair<std::string, std::string>{"desktop_redirect", flow.callback_url}));
  EXPECT_EQ(poll(flow.state), (Json{{"status", "pending"}, {"error", nullptr}, {"user", nullptr}}));

  // The browser opens the authorisation page and follows its redirect to the listener.
  auto redirect = corvantis::testing::http_get(flow.authorize_url);
  ASSERT_EQ(redirect.status, 302) << redirect.body;
  const std::string location = redirect.header("location");
  // The redirect is the callback URL with "&code=" added, so the nonce stays ahead of the code.
  ASSERT_EQ(location.rfind(flow.callback_url + "&code=", 0), 0u) << location;
  auto landing = corvantis::testing::http_get(location);
  EXPECT_EQ(landing.status, 200);
  EXPECT_EQ(landing.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(landing.header("content-length"), std::to_string(landing.body.size()));
  EXPECT_NE(landing.body.find("<title>Signed in to Corvantis</title>"), std::string::npos);
  EXPECT_NE(landing.body.find("You can close this tab and return to the app."), std::string::npos);

  EXPECT_EQ(poll(flow.state), (Json{{"status", "signed_in"},
                                    {"error", nullptr},
                                    {"user", Json{{"user_id", "u-ada"},
                                                  {"email", "ada@example.com"},
                                                  {"display_name", "Ada Lovelace"},
                                                  {"roles", {"developer"}}}}}));
  Json status = expect(200, "GET", "/api/auth/status");
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["user"]["email"], "ada@example.com");
  EXPECT_EQ(status["user"]["avatar_url"], nullptr);
  EXPECT_EQ(fake_.counters().exchanges, 1);
  EXPECT_TRUE(store_->load().has_value());
  // The listener closes once its flow has finished.
  EXPECT_TRUE(signin_port_closes(flow.port)) << "the listener outlived its flow";
}

TEST_F(SignInTest, AnInvitationTravelsAsTheFourthKeyAndJoinsTheTeam) {
  const std::string team = fake_.create_team("u-bo");
  const std::string invite = fake_.seed_invite(team, "ada@example.com", "architect");
  StartedFlow flow = start(Json{{"provider", "google"}, {"invite_token", invite}});
  auto query = signin_query_of(flow.authorize_url);
  ASSERT_EQ(query.size(), 4u);
  EXPECT_EQ(query[3], (std::pair<std::string, std::string>{"invite", invite}));
  const std::string code = code_for(flow, "u-ada");
  EXPECT_EQ(corvantis::testing::http_get(flow.callback_url + "&code=" + code).status, 200);
  EXPECT_EQ(outcome(flow.state)["user"]["roles"], Json::array({"architect"}));
  EXPECT_EQ(fake_.user("u-ada")->team_id, team);
}

TEST_F(SignInTest, ACallbackWithoutTheFlowsNonceIsRefusedAndChangesNothing) {
  StartedFlow flow = start();
  // A second flow supplies a nonce that is valid, but for another flow.
  StartedFlow other = start();
  const std::string code = code_for(flow, "u-ada");
  const std::string base = "http://127.0.0.1:" + std::to_string(flow.port) + "/auth/callback";
  const std::string nonce = flow.callback_url.substr(flow.callback_url.find("nonce=") + 6);
  std::string wrong = nonce;
  // Changes the first character so the nonce is wrong but keeps its length.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const std::string other_nonce = other.callback_url.substr(other.callback_url.find("nonce=") + 6);
  struct Case {
    std::string what, query;
  };
  // Every case reaches the first flow's listener and is refused. That includes a request carrying
  // the right nonce, but only after a forged one.
  const std::vector<Case> cases = {
      {"no nonce", "?code=" + code},
      {"an empty nonce", "?nonce=&code=" + code},
      {"a nonce one digit off", "?nonce=" + wrong + "&code=" + code},
      {"a shorter nonce", "?nonce=" + nonce.substr(0, 31) + "&code=" + code},
      {"another flow's nonce", "?nonce=" + other_nonce + "&code=" + code},
      {"an error without a nonce", "?error=access_denied"},
      {"the nonce after a forged one", "?nonce=" + wrong + "&nonce=" + nonce + "&code=" + code},
  };
  for (const auto& c : cases) {
    auto answer = corvantis::testing::http_get(base + c.query);
    EXPECT_EQ(answer.status, 400) << c.what;
    EXPECT_EQ(answer.body.find("Signed in to Corvantis"), std::string::npos) << c.what;
  }
  // After all the refusals, the flow is still pending, no exchange reached the fake, and no one is
  // signed in.
  EXPECT_EQ(poll(flow.state), (Json{{"status", "pending"}, {"error", nullptr}, {"user", nullptr}}));
  EXPECT_EQ(fake_.counters().exchanges, 0);
  EXPECT_FALSE(session_->status().signed_in);

  // The real callback still completes the flow.
  EXPECT_EQ(corvantis::testing::http_get(flow.callback_url + "&code=" + code).status, 200);
  EXPECT_EQ(outcome(flow.state)["status"], "signed_in");
}

TEST_F(SignInTest, ACallbackWithAnErrorOrWithoutACodeShowsAFailure) {
  struct Case {
    std::string query;
    std::string error;
  };
  // An error wins over a stray code. An empty code counts as no code. An encoded "<script>" comes
  // back decoded through poll, but never appears in the page.
  const std::vector<Case> cases = {
      {"&error=access_denied", "access_denied"},
      {"&error=access_denied&code=stray", "access_denied"},
      {"", "no_code"},
      {"&code=&error=", "no_code"},
      {"&error=%3Cscript%3E", "<script>"},
  };
  for (const auto& c : cases) {
    StartedFlow flow = start();
    auto page = corvantis::testing::http_get(flow.callback_url + c.query);
    EXPECT_EQ(page.status, 200) << c.query;
    EXPECT_NE(page.body.find("Sign-in failed"), std::string::npos) << c.query;
    EXPECT_EQ(page.body.find("Signed in to Corvantis"), std::string::npos) << c.query;
    EXPECT_EQ(page.body.find("<script>"), std::string::npos) << "unescaped error text";
    EXPECT_EQ(poll(flow.state), (Json{{"status", "error"}, {"error", c.error}, {"user", nullptr}})) << c.query;
    // A failed callback also closes the listener.
    EXPECT_TRUE(signin_port_closes(flow.port)) << c.query;
  }
  EXPECT_EQ(fake_.counters().exchanges, 0);
}

TEST_F(SignInTest, ARefusedOrImpossibleExchangeEndsInError) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused", [&] { fake_.fail_next("POST /v1/auth/exchange", 400, R"({"error": "invalid_grant"})"); },
       "client_error:/v1/auth/exchange returned 400: invalid_grant"},
      {"server error", [&] { fake_.fail_next("POST /v1/auth/exchange", 503, "<html>down</html>"); },
       "server_error:/v1/auth/exchange returned 503: unknown"},
      {"offline", [&] { env_.set("CORVANTIS_OFFLINE", "1"); }, "offline:offline"},
  };
  for (const auto& c : cases) {
    env_.unset("CORVANTIS_OFFLINE");
    StartedFlow flow = start();
    const std::string code = code_for(flow, "u-ada");
    c.arrange();
    auto page = corvantis::testing::http_get(flow.callback_url + "&code=" + code);
    // The browser learns the outcome of the exchange, not only that a code arrived.
    EXPECT_NE(page.body.find("Sign-in failed"), std::string::npos) << c.what;
    // The failure page never echoes the code back to the browser.
    EXPECT_EQ(page.body.find(code), std::string::npos) << c.what;
    EXPECT_EQ(poll(flow.state)["error"], c.error) << c.what;
    EXPECT_FALSE(session_->status().signed_in) << c.what;
  }
}

TEST_F(SignInTest, OnlyTheCallbackPathIsServedAndOnlyByGet) {
  StartedFlow flow = start();
  const std::string base = "http://127.0.0.1:" + std::to_string(flow.port);
  auto other = corvantis::testing::http_get(base + "/favicon.ico");
  // Any other path gets 404 with an empty body, and a POST to the callback gets 405. Neither one
  // moves the flow out of pending.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "");
  auto posted = corvantis::testing::send_request("POST", flow.callback_url + "&code=x");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(poll(flow.state)["status"], "pending");
}

TEST_F(SignInTest, TheListenerIsReachableOnLoopbackOnly) {
  StartedFlow flow = start();
  EXPECT_TRUE(signin_can_connect("127.0.0.1", flow.port));
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(::getifaddrs(&interfaces), 0);
  int tried = 0;
  // Tries the flow's port on each non-loopback IPv4 address of this machine; every attempt must be
  // refused.
  for (ifaddrs* it = interfaces; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) == 0) continue;
    ++tried;
    EXPECT_FALSE(signin_can_connect(text, flow.port)) << "listening on " << text;
  }
  ::freeifaddrs(interfaces);
  if (tried == 0) GTEST_SKIP() << "this machine has no address beyond loopback";
}

TEST_F(SignInTest, AnUnsupportedProviderOpensNoListenerAndAnUnknownStateIsNotFound) {
  // An unsupported provider is rejected before a flow, a listener or a call to the fake exists. A
  // body with no provider at all gets 422. A well-formed but unknown state gets 404.
  EXPECT_EQ(detail(400, "POST", "/api/auth/start", Json{{"provider", "gitlab"}}), "unsupported_provider");
  EXPECT_EQ(flows_->flow_count(), 0u);
  EXPECT_EQ(flows_->open_listener_count(), 0u);
  EXPECT_EQ(fake_.counters().starts, 0);
  expect(422, "POST", "/api/auth/start", Json::object());
  EXPECT_EQ(detail(404, "POST", "/api/auth/poll", Json{{"state", "0123456789abcdef0123456789abcdef"}}), "unknown_state");
}

class BoundedSignInTest : public SignInTest {
 protected:
  static SignInDeps small_bounds() {
    // Allows at most two pending flows. A flow times out after 300 ms, and a finished flow is kept
    // for 300 ms more.
    SignInDeps settings;
    settings.max_pending = 2;
    settings.timeout = 300ms;
    settings.finished_retention = 300ms;
    return settings;
  }
  BoundedSignInTest() : SignInTest(small_bounds()) {}
};

TEST_F(BoundedSignInTest, ANewFlowBeyondTheCapEndsTheOldestWithItsListener) {
  // The third start pushes out the oldest flow: its state becomes unknown and its listener closes,
  // while the two newer flows stay pending.
  StartedFlow first = start();
  StartedFlow second = start();
  StartedFlow third = start();
  EXPECT_EQ(flows_->flow_count(), 2u);
  EXPECT_EQ(detail(404, "POST", "/api/auth/poll", Json{{"state", first.state}}), "unknown_state");
  EXPECT_TRUE(signin_port_closes(first.port));
  EXPECT_EQ(poll(second.state)["status"], "pending");
  EXPECT_EQ(poll(third.state)["status"], "pending");
}

TEST_F(BoundedSignInTest, AFlowTheBrowserNeverFinishesTimesOutAndIsDropped) {
  StartedFlow flow = start();
  // An idle connection that sends nothing does not keep the flow or its listener alive.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(flow.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // About 300 ms after the start, the flow reports a timeout error.
  EXPECT_EQ(outcome(flow.state), (Json{{"status", "error"}, {"error", "timeout"}, {"user", nullptr}}));
  EXPECT_TRUE(signin_port_closes(flow.port));
  bool dropped = false;
  // Polls until the finished flow is dropped after its retention, about 10 seconds at most.
  for (int i = 0; i < 500 && !dropped; ++i) {
    dropped = call("POST", "/api/auth/poll", Json{{"state", flow.state}}).status == 404;
    if (!dropped) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(dropped) << "a finished flow stayed in the map";
  EXPECT_EQ(flows_->flow_count(), 0u);
  ::close(idle);
}

}  // namespace
}  // namespace corvantis::account::test
