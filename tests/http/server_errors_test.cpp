// Error answers, the Host check and CORS headers, through a real server.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "corvantis/core/json.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/server.h"
#include "fakes/test_support.h"
#include "fakes/server_harness.h"

namespace corvantis::http {
namespace {

using core::Json;
using testing::ClientResponse;
using testing::send_request;
using testing::RunningServer;

// Calls that reached the state-changing handler below.
std::atomic<int> writes_handled{0};

// Builds the shared router: /write under five methods, each bumping writes_handled, one GET route
// for each way a handler can fail, and /ok for a success.
std::shared_ptr<const Router> routes() {
  auto router = std::make_shared<Router>();
  // GET is registered on /write too, so the foreign-origin test can show that reads still reach
  // the handler.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "GET"}) {
    router->add(method, "/write", [](const Request&) {
      ++writes_handled;
      return Response::json(Json{{"ok", true}});
    });
  }
  // The third HttpError argument carries extra headers, built by the lambda that is called at
  // once; the test expects Retry-After to reach the client.
  router->get("/http-error", [](const Request&) -> Response {
    throw HttpError(409, "Project already exists", [] {
      Headers headers;
      headers.set("Retry-After", "5");
      return headers;
    }());
  });
  // The detail here is a JSON object, and it must appear unchanged under detail.
  router->get("/object-detail", [](const Request&) -> Response {
    throw HttpError(400, Json{{"error", "bad_state"}, {"phase", 2}});
  });
  // The expected body lists type, loc, msg and input for each issue, with input null for the
  // first. The empty fifth argument adds no key.
  router->get("/validation", [](const Request&) -> Response {
    throw ValidationError({ValidationIssue{"missing", Json::array({"body", "message"}), "Field required", Json(nullptr), Json()},
                           ValidationIssue{"int_parsing", Json::array({"query", "limit"}), "Input should be a valid integer",
                                           Json("ten"), Json()}});
  });
  // The what() text of a std::exception must become the detail, with status 500.
  router->get("/runtime-error", [](const Request&) -> Response { throw std::runtime_error("disk on fire"); });
  // A thrown int carries no message, so the expected detail is the generic Internal Server Error.
  router->get("/unknown-error", [](const Request&) -> Response { throw 42; });
  // This route has run_inline set, and its HttpError must be reported the same way as on the other
  // routes.
  RouteOptions inline_route;
  inline_route.run_inline = true;
  router->get("/inline-error", [](const Request&) -> Response { throw HttpError(418, "short and stout"); }, inline_route);
  router->get("/ok", [](const Request&) { return Response::json(Json{{"ok", true}}); });
  return router;
}

// Each test gets its own RunningServer built from routes().
class ServerErrorsTest : public ::testing::Test {
 protected:
  RunningServer server_{routes()};

  // A GET helper that sends the headers as given, so a test can override Host or add Origin.
  ClientResponse get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send_request("GET", server_.url(path), std::move(headers));
  }
};

struct ErrorCase {
  std::string path;
  long status;
  std::string body;
};

// Each failing route must answer with application/json and a Content-Length equal to the size of
// the expected body.
TEST_F(ServerErrorsTest, HandlerFailuresBecomeJsonDetails) {
  const ErrorCase cases[] = {
      {"/http-error", 409, R"({"detail":"Project already exists"})"},
      {"/object-detail", 400, R"({"detail":{"error":"bad_state","phase":2}})"},
      {"/validation", 422,
       R"({"detail":[{"type":"missing","loc":["body","message"],"msg":"Field required","input":null},)"
       R"({"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer","input":"ten"}]})"},
      {"/runtime-error", 500, R"({"detail":"disk on fire"})"},
      {"/unknown-error", 500, R"({"detail":"Internal Server Error"})"},
      {"/inline-error", 418, R"({"detail":"short and stout"})"},
  };
  for (const auto& c : cases) {
    ClientResponse response = get(c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    EXPECT_EQ(response.header("content-type"), "application/json") << c.path;
    EXPECT_EQ(response.header("content-length"), std::to_string(c.body.size())) << c.path;
  }
  EXPECT_EQ(get("/http-error").header("retry-after"), "5");
  // The connection survives handler failures: the next request on a fresh client still works.
  EXPECT_EQ(get("/ok").status, 200);
}

TEST_F(ServerErrorsTest, HostHeaderGuardsAgainstRebinding) {
  const std::string port = std::to_string(server_.port());
  for (const std::string& host : std::vector<std::string>{"evil.example.com", "evil.example.com:" + port,
                                                          "127.0.0.1.evil.example.com"}) {
    ClientResponse response = get("/ok", {{"Host", host}});
    EXPECT_EQ(response.status, 400) << host;
    EXPECT_EQ(response.body, R"({"detail":"Invalid host header"})") << host;
  }
  for (const std::string& host : std::vector<std::string>{"localhost:" + port, "127.0.0.1:" + port, "localhost", "[::1]:" + port})
    EXPECT_EQ(get("/ok", {{"Host", host}}).status, 200) << host;
  // The check comes before routing: an unknown path from a bad host is still 400.
  EXPECT_EQ(get("/nothing", {{"Host", "evil.example.com"}}).status, 400);
}

// An allowed Origin is echoed, with credentials allowed, on success, on HttpError, on a generic
// failure and on an unrouted 404. A foreign Origin still gets its 200 but no allow-origin header.
TEST_F(ServerErrorsTest, AllowedOriginsGetCorsHeadersOnEveryAnswer) {
  for (const std::string path : {"/ok", "/http-error", "/runtime-error", "/nothing"}) {
    ClientResponse response = get(path, {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(response.header("access-control-allow-origin"), "http://localhost:5173") << path;
    EXPECT_EQ(response.header("access-control-allow-credentials"), "true") << path;
  }
  ClientResponse foreign = get("/ok", {{"Origin", "https://evil.example.com"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.header("access-control-allow-origin"), "");
}

TEST_F(ServerErrorsTest, StateChangingRequestsFromForeignOriginsNeverReachAHandler) {
  struct Case {
    std::string method;
    std::optional<std::string> origin;
    long status;
  };
  const std::vector<Case> cases = {
      {"POST", "https://evil.example.com", 403},
      {"DELETE", "http://localhost.evil.example.com", 403},
      {"PUT", "null", 403},
      {"PATCH", "http://127.0.0.1:8005.evil.example.com", 403},
      {"POST", "http://localhost:5173", 200},
      {"DELETE", "tauri://localhost", 200},
      {"POST", std::nullopt, 200},
      {"GET", "https://evil.example.com", 200},  // reads stay open; the browser withholds the answer
  };
  for (const Case& c : cases) {
    // Reset for each case so the count reflects only this request.
    writes_handled = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    ClientResponse response = send_request(c.method, server_.url("/write"), headers);
    const std::string label = c.method + " from " + c.origin.value_or("(no origin)");
    EXPECT_EQ(response.status, c.status) << label;
    // Expects 1 when the request should get through and 0 when it must stop before the handler.
    EXPECT_EQ(writes_handled, c.status == 200 ? 1 : 0) << label;
    if (c.status == 403) {
      EXPECT_EQ(response.body, R"({"detail":"Origin not allowed"})") << label;
    }
  }
  // Refused before routing: a foreign post to an unknown path learns nothing about the routes.
  EXPECT_EQ(send_request("POST", server_.url("/nothing"), {{"Origin", "https://evil.example.com"}}).status, 403);
}

// An OPTIONS preflight to a path with no route must get 200 for an allowed origin, and 400 with no
// allow-origin header for a foreign one.
TEST_F(ServerErrorsTest, PreflightIsAnsweredWithoutARoute) {
  auto preflight = [&](const std::string& origin) {
    return send_request("OPTIONS", server_.url("/no/such/route"),
                    {{"Origin", origin},
                     {"Access-Control-Request-Method", "POST"},
                     {"Access-Control-Request-Headers", "content-type"}});
  };
  ClientResponse allowed = preflight("tauri://localhost");
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.header("access-control-allow-origin"), "tauri://localhost");
  // The allow-origin header must appear exactly once in the preflight answer.
  int origin_headers = 0;
  for (const auto& [name, value] : allowed.headers) origin_headers += name == "access-control-allow-origin";
  EXPECT_EQ(origin_headers, 1);

  ClientResponse refused = preflight("https://evil.example.com");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "");
}

}  // namespace
}  // namespace corvantis::http
