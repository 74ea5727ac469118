// Routing through a real server on loopback: parameters, colon verbs, mounts, 404/405 and HEAD.
#include <gtest/gtest.h>

#include "corvantis/core/json.h"
#include "corvantis/http/server.h"
#include "fakes/test_support.h"
#include "fakes/server_harness.h"

namespace corvantis::http {
namespace {

using core::Json;
using testing::send_request;
using testing::RunningServer;

// Echoes what the handler saw, so tests can check parsing and matching end to end.
Response echo(const Request& request) {
  // Path params become an object keyed by name. Query entries stay an array of [name, value]
  // pairs, so order and repeated names survive.
  Json params = Json::object();
  for (const auto& [name, value] : request.path_params) params[name] = value;
  Json query = Json::array();
  for (const auto& [name, value] : request.query.entries()) query.push_back(Json::array({name, value}));
  return Response::json(Json{{"method", request.method},
                             {"path", request.path},
                             {"target", request.target},
                             {"params", params},
                             {"query", query},
                             {"body", request.body},
                             {"remote", request.remote_address}});
}

// The orchestrator router is built as a plain value and mounted under /api/orchestrator, so its
// routes answer only with that prefix.
std::shared_ptr<const Router> routing_routes() {
  Router orchestrator;
  orchestrator.get("/projects", echo);
  orchestrator.post("/projects:create-stream", echo);
  orchestrator.get("/projects/{slug}", echo);
  orchestrator.put("/projects/{slug}", echo);
  orchestrator.post("/mcp/{name}:install-template", echo);
  auto app = std::make_shared<Router>();
  app->mount("/api/orchestrator", orchestrator);
  app->get("/", echo);
  app->get("/fixed", [](const Request&) { return Response::json(core::Json{{"fixed", "answer"}}); });
  app->patch("/items/{id}", echo);
  app->del("/items/{id}", echo);
  return app;
}

class ServerRoutingTest : public ::testing::Test {
 protected:
  RunningServer server_{routing_routes()};

  // Checks the status, with method, path, body and transport error in the failure message, then
  // returns the body parsed as JSON.
  Json call(const std::string& method, const std::string& path, long expected_status = 200) {
    auto response = send_request(method, server_.url(path));
    EXPECT_EQ(response.status, expected_status) << method << " " << path << ": " << response.body << response.error;
    return core::parse_json_or_discarded(response.body);
  }
};

TEST_F(ServerRoutingTest, PathParametersAndColonVerbs) {
  // %20 is decoded in the path parameter and in path, while target keeps the raw form as sent.
  Json project = call("GET", "/api/orchestrator/projects/my%20app");
  EXPECT_EQ(project["params"], (Json{{"slug", "my app"}}));
  EXPECT_EQ(project["path"], "/api/orchestrator/projects/my app");
  EXPECT_EQ(project["target"], "/api/orchestrator/projects/my%20app");

  // The colon verb is part of the literal route, so it matches with no parameters.
  Json create = call("POST", "/api/orchestrator/projects:create-stream");
  EXPECT_EQ(create["method"], "POST");
  EXPECT_EQ(create["params"], Json::object());

  // A parameter followed by a colon verb: the parameter takes only the segment up to the colon.
  Json install = call("POST", "/api/orchestrator/mcp/github:install-template");
  EXPECT_EQ(install["params"], (Json{{"name", "github"}}));

  EXPECT_EQ(call("PATCH", "/items/7")["params"]["id"], "7");
  EXPECT_EQ(call("DELETE", "/items/7")["method"], "DELETE");
  EXPECT_EQ(call("GET", "/")["remote"], "127.0.0.1");
}

TEST_F(ServerRoutingTest, QueryParametersAreDecodedInOrder) {
  // %26 decodes to & inside a value without splitting the pair, and + becomes a space. Both empty=
  // and a bare flag give empty values.
  Json echoed = call("GET", "/api/orchestrator/projects?tag=a%26b&tag=c+d&empty=&flag");
  EXPECT_EQ(echoed["query"], Json::parse(R"([["tag","a&b"],["tag","c d"],["empty",""],["flag",""]])"));
  EXPECT_EQ(echoed["path"], "/api/orchestrator/projects");
}

TEST_F(ServerRoutingTest, UnknownPathsAndMethods) {
  EXPECT_EQ(call("GET", "/api/orchestrator/nothing", 404), (Json{{"detail", "Not Found"}}));
  // A trailing slash does not match /projects/{slug} with an empty slug.
  EXPECT_EQ(call("GET", "/api/orchestrator/projects/", 404), (Json{{"detail", "Not Found"}}));
  EXPECT_EQ(call("GET", "/projects", 404), (Json{{"detail", "Not Found"}}));  // only under the mount prefix
  // The path exists for GET but not for DELETE, so the answer is 405, not 404.
  EXPECT_EQ(call("DELETE", "/api/orchestrator/projects", 405), (Json{{"detail", "Method Not Allowed"}}));
  // The colon-verb route is registered only for POST.
  EXPECT_EQ(call("GET", "/api/orchestrator/projects:create-stream", 405), (Json{{"detail", "Method Not Allowed"}}));
}

TEST_F(ServerRoutingTest, HeadAnswersLikeGetWithoutBody) {
  auto get = send_request("GET", server_.url("/fixed"));
  auto head = send_request("HEAD", server_.url("/fixed"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD reports the Content-Length and Content-Type of the GET answer but sends no body.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
}

TEST_F(ServerRoutingTest, BodiesReachTheHandlerOverOneKeptAliveConnection) {
  testing::RawClient client(server_.port());
  // Both requests go out in one write. The first has a 5-byte body by length; the second sends
  // chunks of 3 and 2 bytes that join into abcde.
  std::string request =
      "PUT /api/orchestrator/projects/p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
      "PUT /api/orchestrator/projects/q HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  ASSERT_TRUE(client.send(request));  // two pipelined requests, the second chunked
  // Waiting for the second answer is enough, because the check below expects the first answer to
  // come before it.
  ASSERT_TRUE(client.read_until("\"body\":\"abcde\""));
  const std::string& answers = client.received();
  EXPECT_NE(answers.find("\"params\":{\"slug\":\"p\"}"), std::string::npos);
  EXPECT_NE(answers.find("\"body\":\"hello\""), std::string::npos);
  EXPECT_LT(answers.find("\"body\":\"hello\""), answers.find("\"body\":\"abcde\""));
}

}  // namespace
}  // namespace corvantis::http
