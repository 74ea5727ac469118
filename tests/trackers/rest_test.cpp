// The service clients against a fake service on loopback, through the real libcurl transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/trackers/rest.h"
#include "fakes/fake_tracker_service.h"
#include "trackers/tracker_failure.h"

namespace corvantis::trackers {
namespace {

using core::Json;
using std::chrono::milliseconds;
using testing::FakeTrackerReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Distinct token values let the tests search failure texts for them and for the base64 Basic form
// of the PAT.
constexpr const char* kPat = "pat-Secret-7788";
constexpr const char* kGitHubToken = "ghp_TokenValue0099";

// Points both clients at the loopback service and clears the token variables. RestOptions::sleep
// is replaced with a recorder, so retry waits are captured instead of slept.
class RestClientTest : public ::testing::Test {
 protected:
  RestClientTest() {
    // The Azure base URL gets a trailing slash while GitHub's does not. The request target is
    // still expected as "/acme/...", so the client joins base and path without doubling the slash.
    env_.set("CORVANTIS_AZURE_DEVOPS_BASE_URL", service_.base_url() + "/");
    env_.set("CORVANTIS_GITHUB_API_URL", service_.base_url());
    env_.unset("AZURE_DEVOPS_PAT");
    env_.unset("GITHUB_TOKEN");
    options_.sleep = [this](milliseconds wait) { waits_.push_back(wait); };
  }

  AzureDevOpsRest azure() const { return AzureDevOpsRest("azure-devops", kPat, options_); }
  // The first label, 'github', heads REST failure texts. The second, 'github-projects', heads
  // GraphQL failure texts, as the expected messages below show.
  GitHubRest github(GitHubRest::StatusMapping mapping = GitHubRest::StatusMapping::Tracker) const {
    return GitHubRest(kGitHubToken, {"github", "github-projects", {{"User-Agent", "corvantis-test"}}, mapping}, options_);
  }
  // The last RestCall field is the short label used in error texts, as in 'azure-devops POST
  // _apis/wit/wiql -> 400'; the full path is what is sent.
  static RestCall wiql() {
    return RestCall{"POST", "/acme/Web/_apis/wit/wiql", {}, Json{{"query", "SELECT 1"}}, "application/json", "_apis/wit/wiql"};
  }

  testing::ScopedEnv env_;
  testing::FakeTrackerService service_;
  RestOptions options_;
  std::vector<milliseconds> waits_;
};

TEST_F(RestClientTest, AzureSendsTheServiceShapeOfRequest) {
  service_.script({FakeTrackerReply::json(200, Json{{"id", 7}})});
  // encode_path percent-encodes the path segment, and the client encodes query names and values,
  // so '$expand' becomes '%24expand' and the space becomes '%20'.
  RestCall call{"PATCH", "/acme/" + encode_path("My Project") + "/_apis/wit/workitems/7", {{"$expand", "all fields"}},
                Json::array({Json{{"op", "add"}}}), "application/json-patch+json", "_apis/wit/workitems/7"};
  EXPECT_EQ(azure().send(call), (Json{{"id", 7}}));

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  // api-version=7.0 is placed ahead of the caller's query parameters.
  EXPECT_EQ(requests[0].target, "/acme/My%20Project/_apis/wit/workitems/7?api-version=7.0&%24expand=all%20fields");
  // The Basic credential is base64 of a colon followed by the PAT, that is, an empty user name.
  EXPECT_EQ(requests[0].header("authorization"), "Basic " + core::base64_encode(std::string(":") + kPat));
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("content-type"), "application/json-patch+json");
  EXPECT_EQ(requests[0].body, R"([{"op":"add"}])");
}

TEST_F(RestClientTest, AzureCountsOnlyRealJsonAnswersAsSuccess) {
  struct Case {
    FakeTrackerReply reply;
    Json value;      // on success
    int status;      // 0: success
    const char* message_part;
  };
  // A 2xx JSON answer is returned parsed, and an empty 200 or 204 body gives null. A 203 or a 302
  // redirect counts as refused credentials (401). HTML on a 200 is a 502, and another 2xx such as
  // 206 is an unexpected 502. Real error statuses keep their code and carry the body text.
  const Case cases[] = {
      {FakeTrackerReply::json(200, Json{{"count", 1}}), Json{{"count", 1}}, 0, ""},
      {FakeTrackerReply::json(201, Json{{"id", 3}}), Json{{"id", 3}}, 0, ""},
      {FakeTrackerReply::json(202, Json{{"ok", true}}), Json{{"ok", true}}, 0, ""},
      {FakeTrackerReply::text(204, ""), nullptr, 0, ""},
      {FakeTrackerReply::text(200, ""), nullptr, 0, ""},
      {FakeTrackerReply::text(203, "<html>Sign In</html>", {{"Content-Type", "text/html"}}), nullptr, 401,
       "azure-devops POST _apis/wit/wiql -> 203: credentials refused"},
      {FakeTrackerReply::text(302, "", {{"Location", "https://login.example/"}}), nullptr, 401,
       "azure-devops POST _apis/wit/wiql -> 302: credentials refused"},
      {FakeTrackerReply::text(200, "<html>proxy login</html>", {{"Content-Type", "text/html"}}), nullptr, 502,
       "azure-devops POST _apis/wit/wiql -> 200: the answer is not JSON (text/html)"},
      {FakeTrackerReply::text(206, "{}"), nullptr, 502, "-> 206: unexpected answer"},
      {FakeTrackerReply::json(400, Json{{"message", "TF401347: bad iteration"}}), nullptr, 400,
       R"(azure-devops POST _apis/wit/wiql -> 400: {"message":"TF401347: bad iteration"})"},
      {FakeTrackerReply::text(401, ""), nullptr, 401, "azure-devops POST _apis/wit/wiql -> 401"},
      {FakeTrackerReply::json(404, Json{{"message", "project not found"}}), nullptr, 404, "project not found"},
      {FakeTrackerReply::text(500, "boom"), nullptr, 500, "-> 500: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    service_.script({c.reply});
    Json value;
    // tracker_failure_of reports status 0 when the call returns normally; otherwise it reports the
    // failure's status and message.
    TrackerFailure failure = tracker_failure_of([&] { value = azure().send(wiql()); });
    EXPECT_EQ(failure.status, c.status);
    EXPECT_THAT(failure.message, HasSubstr(c.message_part));
    if (c.status == 0) {
      EXPECT_EQ(value, c.value);
    }
  }
  EXPECT_EQ(service_.requests().size(), std::size(cases));  // none of these is retried
  EXPECT_TRUE(waits_.empty());
}

TEST_F(RestClientTest, AzureErrorTextsKeepOnlyTheFirst500Characters) {
  service_.script({FakeTrackerReply::text(400, std::string(600, 'x'))});
  TrackerFailure failure = tracker_failure_of([&] { azure().send(wiql()); });
  // A 600-character body keeps only 500 characters after the 'label -> status: ' prefix.
  EXPECT_EQ(failure.message, "azure-devops POST _apis/wit/wiql -> 400: " + std::string(500, 'x'));
}

TEST_F(RestClientTest, AzureRateLimitsAreRetriedAfterTheRequestedWaitThenReportedAs429) {
  struct Case {
    const char* name;
    std::vector<FakeTrackerReply> replies;
    int status;                          // 0: success
    std::vector<milliseconds> waits;
    std::size_t requests;
  };
  // Builds a JSON reply with the message "slow down" and, when after is non-empty, a Retry-After
  // header in seconds.
  auto limited = [](int status, const char* after) {
    testing::NetFakeHeaders headers;
    if (*after) headers.emplace_back("Retry-After", after);
    return FakeTrackerReply::json(status, Json{{"message", "slow down"}}, headers);
  };
  const auto ok = FakeTrackerReply::json(200, Json{{"ok", true}});
  // At most three attempts are made. A Retry-After of 2 becomes a 2000 ms wait, and with no header
  // the waits back off 1000 ms then 2000 ms. The third answer is never waited on. A Retry-After of
  // 3600 exceeds a minute, so the 429 is reported at once. The last status is what gets reported,
  // so three 503s stay 503.
  const Case cases[] = {
      {"429 then success", {limited(429, "2"), ok}, 0, {milliseconds(2000)}, 2},
      {"503 with a wait then success", {limited(503, "1"), ok}, 0, {milliseconds(1000)}, 2},
      {"three 429", {limited(429, "1"), limited(429, "2"), limited(429, "3")}, 429, {milliseconds(1000), milliseconds(2000)}, 3},
      {"429 without a wait backs off", {limited(429, ""), limited(429, ""), limited(429, "")}, 429,
       {milliseconds(1000), milliseconds(2000)}, 3},
      {"a wait beyond a minute is not attempted", {limited(429, "3600")}, 429, {}, 1},
      {"503 without a wait stays 503", {limited(503, ""), limited(503, ""), limited(503, "")}, 503,
       {milliseconds(1000), milliseconds(2000)}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own service and base URL, so request counts start from zero.
    testing::FakeTrackerService service;
    env_.set("CORVANTIS_AZURE_DEVOPS_BASE_URL", service.base_url());
    waits_.clear();
    service.script(c.replies);
    TrackerFailure failure = tracker_failure_of([&] { azure().send(wiql()); });
    EXPECT_EQ(failure.status, c.status);
    if (c.status) {
      EXPECT_THAT(failure.message, HasSubstr("slow down"));
    }
    EXPECT_EQ(waits_, c.waits);
    EXPECT_EQ(service.requests().size(), c.requests);
  }
}

TEST_F(RestClientTest, TokensNeverReachAnErrorText) {
  env_.set("AZURE_DEVOPS_PAT", kPat);
  const std::string basic = core::base64_encode(std::string(":") + kPat);
  // A service that echoes the request back, credentials included.
  service_.script({FakeTrackerReply::text(400, std::string("bad token ") + kPat + " in Basic " + basic),
                   FakeTrackerReply::text(401, std::string("Bearer ") + kGitHubToken + " refused")});
  TrackerFailure azure_failure = tracker_failure_of([&] { azure().send(wiql()); });
  TrackerFailure github_failure = tracker_failure_of([&] { github().send(RestCall{"GET", "/user"}); });
  // Both clients must replace the raw PAT, its base64 Basic form and the GitHub token with ***,
  // even when the service echoes them back.
  for (const auto& failure : {azure_failure, github_failure}) {
    EXPECT_NE(failure.status, 0);
    EXPECT_THAT(failure.message, HasSubstr("***"));
    EXPECT_THAT(failure.message, Not(HasSubstr(kPat)));
    EXPECT_THAT(failure.message, Not(HasSubstr(basic)));
    EXPECT_THAT(failure.message, Not(HasSubstr(kGitHubToken)));
  }
}

TEST_F(RestClientTest, AnAnswerLostToTheTimeLimitIsNotSentAgain) {
  // The reply is held back 5000 ms against a 300 ms limit, so the transport gives up before any
  // answer arrives.
  options_.timeout = milliseconds(300);
  service_.script({FakeTrackerReply{200, {}, "{}", milliseconds(5000)}});
  try {
    azure().send(RestCall{"POST", "/acme/Web/_apis/wit/workitems/$Epic", {}, Json::array(), "application/json-patch+json",
                          "_apis/wit/workitems/$Epic"});
    ADD_FAILURE() << "no error";
  } catch (const RestTransportError& e) {
    // A timeout becomes RestTransportError with status 502, and may_have_arrived says the POST
    // could have reached the service. The single recorded request shows no second attempt
    // followed.
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_TRUE(e.may_have_arrived());
    EXPECT_THAT(e.what(), HasSubstr("azure-devops POST _apis/wit/workitems/$Epic: "));
  }
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(RestClientTest, GitHubSendsBearerCredentialsAndTheConfiguredHeaders) {
  service_.script({FakeTrackerReply::json(201, Json{{"number", 12}})});
  EXPECT_EQ(github().send(RestCall{"POST", "/repos/acme/web/issues", {}, Json{{"title", "t"}}}), (Json{{"number", 12}}));
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Unlike Azure, no api-version is appended to GitHub targets.
  EXPECT_EQ(requests[0].target, "/repos/acme/web/issues");
  // GitHub uses Bearer credentials and the configured User-Agent. A body given without a content
  // type is sent as application/json.
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kGitHubToken);
  EXPECT_EQ(requests[0].header("user-agent"), "corvantis-test");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

TEST_F(RestClientTest, GitHubStatusesMapAsTheCallerChose) {
  struct Case {
    int service_status;
    int tracker;
    int pass_through;
  };
  // With the Tracker mapping, 403 becomes 401 and 500 becomes 502, while PassThrough keeps the
  // service's status. 401, 404, 422, 502 and 301 come out the same either way.
  const Case cases[] = {{401, 401, 401}, {403, 401, 403}, {404, 404, 404}, {422, 422, 422},
                        {500, 502, 500}, {502, 502, 502}, {301, 301, 301}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service_status);
    // Two replies are scripted because each case sends two requests, one per mapping.
    service_.script({FakeTrackerReply::json(c.service_status, Json{{"message", "no"}}),
                     FakeTrackerReply::json(c.service_status, Json{{"message", "no"}})});
    const std::string url = service_.base_url() + "/repos/acme/web";
    TrackerFailure tracker = tracker_failure_of([&] { github().send(RestCall{"GET", "/repos/acme/web"}); });
    TrackerFailure passed = tracker_failure_of([&] { github(GitHubRest::StatusMapping::PassThrough).send(RestCall{"GET", "/repos/acme/web"}); });
    EXPECT_EQ(tracker.status, c.tracker);
    EXPECT_EQ(passed.status, c.pass_through);
    // GitHub failure texts name the full URL rather than a short label.
    EXPECT_EQ(tracker.message, "github GET " + url + " -> " + std::to_string(c.service_status) + R"(: {"message":"no"})");
  }
  service_.script({FakeTrackerReply::text(200, "<html/>")});
  // HTML on a 200 is a 502 for GitHub too.
  EXPECT_EQ(tracker_failure_of([&] { github().send(RestCall{"GET", "/x"}); }).status, 502);
}

TEST_F(RestClientTest, GitHubRateLimitsAreRetriedAndReportedAs429NotAsRefusedCredentials) {
  // The reset time is one second ahead in Unix seconds, so the wait derived from it stays small.
  const long long reset_in_one_second = static_cast<long long>(core::unix_seconds(core::now())) + 1;
  struct Case {
    const char* name;
    FakeTrackerReply limited;
  };
  // Each entry counts as a rate limit: a 403 with zero remaining quota, a 403 with retry-after, a
  // 403 whose message mentions a secondary rate limit, and a plain 429.
  const Case cases[] = {
      {"exhausted quota", FakeTrackerReply::json(403, Json{{"message", "API limit"}},
                                                 {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(reset_in_one_second)}})},
      {"secondary limit with retry-after", FakeTrackerReply::json(403, Json{{"message", "slow"}}, {{"retry-after", "3"}})},
      {"rate-limit message", FakeTrackerReply::json(403, Json{{"message", "You have exceeded a secondary rate limit"}})},
      {"429", FakeTrackerReply::json(429, Json{{"message", "slow"}}, {{"retry-after", "1"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits_.clear();
    service_.script({c.limited, FakeTrackerReply::json(200, Json{{"ok", 1}})});
    EXPECT_EQ(github().send(RestCall{"GET", "/rate"}), (Json{{"ok", 1}}));
    ASSERT_EQ(waits_.size(), 1u);
    // Each recorded wait stays at or below 3000 ms, the longest retry-after in the table.
    EXPECT_LE(waits_[0], milliseconds(3000));

    // Three limited answers use up the attempts. The status becomes 429 even when the service sent
    // 403, while the message keeps the service's original status.
    service_.script({c.limited, c.limited, c.limited});
    TrackerFailure failure = tracker_failure_of([&] { github().send(RestCall{"GET", "/rate"}); });
    EXPECT_EQ(failure.status, 429);
    EXPECT_THAT(failure.message, HasSubstr("-> " + std::to_string(c.limited.status)));
  }
  // A 403 that is not about rate limits is refused credentials, at once.
  waits_.clear();
  // Remaining quota of 4999 and an unrelated message make this 403 a refusal, mapped to 401
  // without any wait.
  service_.script({FakeTrackerReply::json(403, Json{{"message", "Resource not accessible by integration"}}, {{"x-ratelimit-remaining", "4999"}})});
  EXPECT_EQ(tracker_failure_of([&] { github().send(RestCall{"GET", "/rate"}); }).status, 401);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(RestClientTest, GraphQLAnswersAreCheckedAndRateLimitsRetried) {
  // A GraphQL rate limit arrives inside a 200 answer, as an errors entry typed RATE_LIMITED.
  const Json limited{{"errors", Json::array({Json{{"type", "RATE_LIMITED"}, {"message", "API rate limit exceeded"}}})}};
  struct Case {
    const char* name;
    std::vector<FakeTrackerReply> replies;
    Json data;
    int status;
    const char* message;
  };
  // Data is unwrapped from 'data', and null data becomes an empty object. An errors entry gives
  // 400 with its message, or with its JSON dump when it has no message. A body that is not an
  // object, or whose data is not an object, gives 502.
  const Case cases[] = {
      {"data", {FakeTrackerReply::json(200, Json{{"data", {{"node", 1}}}})}, Json{{"node", 1}}, 0, ""},
      {"null data", {FakeTrackerReply::json(200, Json{{"data", nullptr}})}, Json::object(), 0, ""},
      {"rate limited then data", {FakeTrackerReply::json(200, limited), FakeTrackerReply::json(200, Json{{"data", {{"a", 2}}}})},
       Json{{"a", 2}}, 0, ""},
      {"rate limited three times", {FakeTrackerReply::json(200, limited), FakeTrackerReply::json(200, limited), FakeTrackerReply::json(200, limited)},
       nullptr, 429, "github-projects GraphQL error: API rate limit exceeded"},
      {"error", {FakeTrackerReply::json(200, Json{{"errors", Json::array({Json{{"message", "Could not resolve"}}})}})}, nullptr, 400,
       "github-projects GraphQL error: Could not resolve"},
      {"error without message", {FakeTrackerReply::json(200, Json{{"errors", Json::array({Json{{"code", 1}}})}})}, nullptr, 400,
       R"(github-projects GraphQL error: {"code":1})"},
      {"not an object", {FakeTrackerReply::json(200, Json::array())}, nullptr, 502, "github-projects: GraphQL response was not a JSON object"},
      {"data of another type", {FakeTrackerReply::json(200, Json{{"data", "x"}})}, nullptr, 502, "github-projects: GraphQL response missing data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.script(c.replies);
    Json data;
    TrackerFailure failure = tracker_failure_of([&] { data = github().graphql("query { viewer { login } }", Json{{"n", 1}}); });
    EXPECT_EQ(failure.status, c.status);
    EXPECT_EQ(failure.message, c.message);
    if (!c.status) {
      EXPECT_EQ(data, c.data);
    }
  }
  // Requests from every case pile up in service_, so requests[0] belongs to the first case.
  // GraphQL goes as a POST to /graphql with the query and variables in the body.
  auto requests = service_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/graphql");
  EXPECT_EQ(requests[0].body, R"({"query":"query { viewer { login } }","variables":{"n":1}})");
}

TEST(RestHelpers, EncodePathsFormsAndCheckIds) {
  EXPECT_EQ(encode_path("My Team/Sprint 1"), "My%20Team/Sprint%201");
  EXPECT_EQ(encode_path("User Story"), "User%20Story");
  // encode_path keeps '/' as a separator, but form_encode escapes it as %2F, along with ':' and
  // spaces.
  EXPECT_EQ(form_encode({{"a", "1"}, {"q", "repo:x/y is:issue"}}), "a=1&q=repo%3Ax%2Fy%20is%3Aissue");
  struct Case {
    const char* text;
    bool digits;
  };
  // Only ASCII digits pass, and leading zeros are allowed. An empty, spaced, signed, path-like or
  // query-bearing text is refused, and so are full-width digits.
  const Case cases[] = {{"42", true}, {"0007", true}, {"", false}, {"4 2", false}, {"-1", false},
                        {"12/../../_apis", false}, {"12?x=1", false}, {"１２", false}};
  for (const auto& c : cases) EXPECT_EQ(is_decimal_id(c.text), c.digits) << c.text;
}

}  // namespace
}  // namespace corvantis::trackers
