/*
 * Tests Router. find maps a method and path to a registered route and returns the route pointer,
 * the decoded path parameters and a method_mismatch flag. Each test route's handler returns its
 * own name as text, so the winning route is read back by calling that handler. The cases pin down
 * literal-over-parameter precedence, suffixes after a parameter, percent decoding per segment,
 * HEAD falling back to GET, mounting under a prefix and the rejection of malformed patterns.
 */
#include "corvantis/http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvantis::http {
namespace {

// A handler whose response body is name; name is captured by value so it outlives this call.
Handler named(std::string name) {
  return [name](const Request&) { return Response::text(name); };
}

// The name of the route `find` picked ("" when none), read back through its handler.
std::string picked(const Router::Match& match) {
  if (!match.route) return "";
  // Calls the handler with an empty Request, which works only because named handlers ignore their
  // input.
  return match.route->handler(Request{}).body;
}

// GET and DELETE share /projects/{slug}, and the literal /projects/import is registered after that
// parameter route. Both colon-suffixed routes are POST only.
Router sample_router() {
  Router router;
  router.get("/", named("root"));
  router.get("/projects", named("list"));
  router.post("/projects:create-stream", named("create-stream"));
  router.get("/projects/{slug}", named("project"));
  router.del("/projects/{slug}", named("delete"));
  router.get("/projects/import", named("import"));
  router.post("/mcp/{name}:install-template", named("install"));
  router.get("/mcp/{name}", named("mcp"));
  router.get("/files/{slug}/{path}", named("file"));
  return router;
}

// The expected outcome of one find call. route is the expected handler name, params the decoded
// parameters, and method_mismatch is true in rows whose path matches a route only under another
// method.
struct FindCase {
  FindCase(std::string method, std::string path, std::string route,
           std::map<std::string, std::string, std::less<>> params = {}, bool method_mismatch = false)
      : method(std::move(method)), path(std::move(path)), route(std::move(route)), params(std::move(params)),
        method_mismatch(method_mismatch) {}
  std::string method;
  std::string path;
  std::string route;  // "" = none
  std::map<std::string, std::string, std::less<>> params;
  bool method_mismatch;
};

class RouterFindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(RouterFindTest, PicksTheRouteAndItsParameters) {
  const FindCase& c = GetParam();
  Router router = sample_router();
  Router::Match match = router.find(c.method, c.path);
  EXPECT_EQ(picked(match), c.route);
  EXPECT_EQ(match.params, c.params);
  EXPECT_EQ(match.method_mismatch, c.method_mismatch);
}

// Beyond the noted cases: a GET to a suffixed path matches /mcp/{name}, which keeps the suffix in
// its parameter. An invalid escape such as %zz matches nothing. HEAD falls back to the GET route.
// An empty or extra segment matches no route and sets no mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouterFindTest,
    ::testing::Values(
        FindCase{"GET", "/", "root"},
        FindCase{"GET", "/projects", "list"},
        FindCase{"POST", "/projects:create-stream", "create-stream"},
        FindCase{"GET", "/projects/demo", "project", {{"slug", "demo"}}},
        FindCase{"DELETE", "/projects/demo", "delete", {{"slug", "demo"}}},
        // A literal route wins over a parameter route, whatever the registration order.
        FindCase{"GET", "/projects/import", "import"},
        FindCase{"POST", "/mcp/github:install-template", "install", {{"name", "github"}}},
        // The suffix needs a non-empty parameter before it.
        FindCase{"POST", "/mcp/:install-template", "", {}, true},
        FindCase{"GET", "/mcp/github:install-template", "mcp", {{"name", "github:install-template"}}},
        // Segments are decoded one by one: an encoded slash stays inside its parameter.
        FindCase{"GET", "/files/my%20app/docs%2Fprd.md", "file", {{"slug", "my app"}, {"path", "docs/prd.md"}}},
        FindCase{"GET", "/projects/%E2%9C%93", "project", {{"slug", "\xE2\x9C\x93"}}},
        FindCase{"GET", "/projects/a%zz", ""},
        FindCase{"HEAD", "/projects", "list"},
        FindCase{"PUT", "/projects", "", {}, true},
        FindCase{"GET", "/projects:create-stream", "", {}, true},
        FindCase{"GET", "/projects/", ""},  // a trailing slash is a different path
        FindCase{"GET", "/projects//x", ""},
        FindCase{"GET", "/nothing", ""},
        FindCase{"GET", "/projects/demo/extra", ""}));

// mount adds each route of another router under a prefix, and an empty prefix adds them as they
// are. The SSE route keeps RouteKind::Sse, and the unprefixed /threads/t1 no longer matches.
TEST(RouterTest, MountPrefixesEveryRouteAndKeepsKinds) {
  Router agent;
  agent.get("/threads/{id}", named("thread"));
  agent.sse("POST", "/chat", [](const Request&, SseStream&) {});
  Router app;
  app.mount("/api/agent", agent);
  app.mount("", sample_router());

  Router::Match thread = app.find("GET", "/api/agent/threads/t1");
  EXPECT_EQ(picked(thread), "thread");
  EXPECT_EQ(thread.params.at("id"), "t1");
  Router::Match chat = app.find("POST", "/api/agent/chat");
  ASSERT_NE(chat.route, nullptr);
  EXPECT_EQ(chat.route->kind, RouteKind::Sse);
  EXPECT_EQ(picked(app.find("GET", "/projects")), "list");
  EXPECT_EQ(app.find("GET", "/threads/t1").route, nullptr);
}

// An explicit HEAD route is picked over the GET fallback, and GET still gets its own handler.
TEST(RouterTest, ExplicitHeadRouteBeatsGet) {
  Router router;
  router.get("/x", named("get"));
  router.add("HEAD", "/x", named("head"));
  EXPECT_EQ(picked(router.find("HEAD", "/x")), "head");
  EXPECT_EQ(picked(router.find("GET", "/x")), "get");
}

// A pattern must start with a slash, and a parameter must be named, closed, begin its segment and
// not be followed directly by another; otherwise get throws std::invalid_argument.
TEST(RouterTest, RejectsMalformedPatterns) {
  Router router;
  for (const char* pattern : {"no-slash", "/{}", "/{open", "/a{b}", "/{a}{b}"})
    EXPECT_THROW(router.get(pattern, named("x")), std::invalid_argument) << pattern;
}

// A WebSocket route is found by GET, and a default-constructed handler is enough for the lookup.
TEST(RouterTest, WebSocketRoutesAnswerGet) {
  Router router;
  router.websocket("/ws/terminal", WebSocketHandler{});
  Router::Match match = router.find("GET", "/ws/terminal");
  ASSERT_NE(match.route, nullptr);
  EXPECT_EQ(match.route->kind, RouteKind::WebSocket);
}

}  // namespace
}  // namespace corvantis::http
