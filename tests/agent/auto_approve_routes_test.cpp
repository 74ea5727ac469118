// The auto-approve routes on a real server, over the registry the shell gate reads.
#include "corvantis/agent/auto_approve_routes.h"

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "fakes/server_harness.h"

namespace corvantis::agent {
namespace {

using core::Json;
// The shared harness, named in full: in a unity build corvantis::agent::testing (the graph fakes) hides it.
namespace harness = corvantis::testing;

// Each test gets a fresh AutoApproveRegistry and its own running server, so overrides set in one
// test never reach another.
class AutoApproveRoutesTest : public ::testing::Test {
 protected:
  AutoApproveRoutesTest() {
    // The shell variable is unset before anything reads it, so the default in each test comes only
    // from what that test sets.
    env_.unset(kAutoApproveShellVariable);
    http::Router agent;
    // The routes and runs_unasked share registry_, so a POST over HTTP changes what the gate
    // decides with no other step.
    register_auto_approve_routes(agent, registry_);
    auto app = std::make_shared<http::Router>();
    app->mount("/api/agent", agent);
    server_ = std::make_unique<harness::RunningServer>(app);
  }
  harness::ClientResponse call(const std::string& method, const std::string& thread, const std::string& body = "",
                               const char* content_type = "application/json") {
    harness::HeaderList headers;
    // Content-Type is only sent with a body, so the empty POST in the 422 test arrives with no
    // body and no content type.
    if (!body.empty()) headers = {{"Content-Type", content_type}};
    return harness::send_request(method, server_->url("/api/agent/threads/" + thread + "/auto-approve"), headers, body);
  }
  Json answer(const std::string& method, const std::string& thread, const std::string& body = "") {
    harness::ClientResponse response = call(method, thread, body);
    // EXPECT rather than ASSERT, so a wrong status still lets the body be parsed; the body goes
    // into the failure message.
    EXPECT_EQ(response.status, 200) << response.body;
    return Json::parse(response.body);
  }
  // Whether the gate lets a command of `thread` run without pausing.
  bool runs_unasked(const std::string& thread) {
    ToolContext ctx;
    ctx.thread_id = thread;
    // A gate that wants to pause calls interrupt, which throws here; the catch below counts that
    // as not running unasked.
    ctx.interrupt = [](const Json& value) -> Json { throw GraphInterrupt(value); };
    try {
      // The gate lets `ls` through only when its result carries a command, so an empty optional
      // also counts as asked.
      return shell_approval_gate(ctx, "ls", registry_).command.has_value();
    } catch (const GraphInterrupt&) {
      return false;
    }
  }
  // override is null when the thread has no stored value; effective is the setting the gate acts
  // on, the override if present, else the default.
  static Json view(const char* thread, Json override_value, bool effective) {
    return Json{{"thread_id", thread}, {"override", std::move(override_value)}, {"effective", effective}};
  }

  harness::ScopedEnv env_;
  AutoApproveRegistry registry_;
  std::unique_ptr<harness::RunningServer> server_;
};

TEST_F(AutoApproveRoutesTest, OverrideRoundTripOverTheDefault) {
  // The spaces and capital letter are still read as on, so with no override the GET shows
  // effective true.
  env_.set(kAutoApproveShellVariable, " True ");
  EXPECT_EQ(answer("GET", "t1"), view("t1", nullptr, true));
  EXPECT_TRUE(runs_unasked("t1"));

  EXPECT_EQ(answer("POST", "t1", R"({"enabled": false})"), view("t1", false, false));
  EXPECT_EQ(answer("GET", "t1"), view("t1", false, false));
  EXPECT_FALSE(runs_unasked("t1"));
  // The override belongs to t1 only; t2 still follows the default.
  EXPECT_TRUE(runs_unasked("t2"));

  EXPECT_EQ(answer("DELETE", "t1"), view("t1", nullptr, true));
  EXPECT_TRUE(runs_unasked("t1"));
  // A DELETE with nothing stored still answers 200 with the same view.
  EXPECT_EQ(answer("DELETE", "t1"), view("t1", nullptr, true));

  // "2" is not read as on, so the default turns off and only an explicit override of true turns t1
  // back on.
  env_.set(kAutoApproveShellVariable, "2");
  EXPECT_EQ(answer("GET", "t1"), view("t1", nullptr, false));
  EXPECT_EQ(answer("POST", "t1", R"({"enabled": true})"), view("t1", true, true));
  EXPECT_TRUE(runs_unasked("t1"));
  // The snapshot lists stored overrides only: t2 was never posted and the DELETEs removed t1's
  // earlier false.
  EXPECT_EQ(registry_.snapshot(), (std::map<std::string, bool>{{"t1", true}}));
}

TEST_F(AutoApproveRoutesTest, ThreadIdIsTakenFromThePathDecoded) {
  // The path's %20 is decoded before the id is used, and the string "yes" is accepted as true.
  EXPECT_EQ(answer("POST", "chat%20one", R"({"enabled": "yes"})"), view("chat one", true, true));
  EXPECT_EQ(registry_.get("chat one"), true);
}

TEST_F(AutoApproveRoutesTest, InvalidBodiesAre422AndChangeNothing) {
  struct Case {
    const char* body;
    const char* content_type;
    const char* type;
    Json loc;
  };
  // A non-object body and a non-JSON content type fail at ["body"]; a missing, null, unknown
  // string or array value fails at ["body", "enabled"].
  const Case cases[] = {
      {"{}", "application/json", "missing", Json{"body", "enabled"}},
      {R"({"enabled": null})", "application/json", "bool_type", Json{"body", "enabled"}},
      {R"({"enabled": "maybe"})", "application/json", "bool_parsing", Json{"body", "enabled"}},
      {R"({"enabled": [true]})", "application/json", "bool_type", Json{"body", "enabled"}},
      {"[true]", "application/json", "model_attributes_type", Json{"body"}},
      {R"({"enabled": true})", "text/plain", "model_attributes_type", Json{"body"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    harness::ClientResponse response = call("POST", "t1", c.body, c.content_type);
    ASSERT_EQ(response.status, 422) << response.body;
    Json detail = Json::parse(response.body)["detail"];
    ASSERT_EQ(detail.size(), 1u) << response.body;
    EXPECT_EQ(detail[0]["type"], c.type);
    EXPECT_EQ(detail[0]["loc"], c.loc);
  }
  // Sent with no body and no Content-Type, this still reports a missing field.
  harness::ClientResponse empty = call("POST", "t1");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(Json::parse(empty.body)["detail"][0]["type"], "missing");
  EXPECT_TRUE(registry_.snapshot().empty());
}

}  // namespace
}  // namespace corvantis::agent
