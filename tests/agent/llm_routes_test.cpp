#include "corvantis/agent/llm_routes.h"

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/core/files.h"
#include "corvantis/framework/framework_error.h"
#include "fakes/server_harness.h"

namespace corvantis::agent {
namespace {

using core::Json;
// The shared harness, named in full: in a unity build corvantis::agent::testing (the graph fakes) hides it.
namespace harness = corvantis::testing;
using harness::send_request;

// The override routes on a real server; the project "demo" lives in a temporary directory.
class LlmRoutesTest : public ::testing::Test {
 protected:
  LlmRoutesTest() {
    env_.unset("AZURE_OPENAI_ENDPOINT");
    http::Router orchestrator;
    register_llm_routes(orchestrator, [this](const std::string& slug) {
      if (slug != "demo") throw framework::FrameworkError("Project '" + slug + "' not found");
      return root_.path().string();
    });
    auto app = std::make_shared<http::Router>();
    app->mount("/api/orchestrator", orchestrator);
    server_ = std::make_unique<harness::RunningServer>(app);
  }
  harness::ClientResponse call(const std::string& method, const std::string& slug, const std::string& body = "") {
    harness::HeaderList headers;
    if (!body.empty()) headers = {{"Content-Type", "application/json"}};
    return send_request(method, server_->url("/api/orchestrator/projects/" + slug + "/llm"), headers, body);
  }
  std::filesystem::path file() const { return root_.path() / "_bmad-output" / "llm.json"; }

  harness::ScopedEnv env_;
  harness::TempDir root_;
  std::unique_ptr<harness::RunningServer> server_;
};

TEST_F(LlmRoutesTest, PutGetDeleteRoundTrip) {
  auto empty = call("GET", "demo");
  ASSERT_EQ(empty.status, 200);
  Json view = Json::parse(empty.body);
  EXPECT_EQ(view["configured"], false);
  EXPECT_EQ(view["config"], nullptr);
  EXPECT_EQ(view["supported_providers"], Json::array({"anthropic", "openai", "azure-openai"}));

  auto put = call("PUT", "demo",
                  R"({"provider":" Azure-OpenAI ","deployment":"east","model":"","endpoint":"https://e.example","x_team":1})");
  ASSERT_EQ(put.status, 200) << put.body;
  Json written = Json::parse(put.body);
  EXPECT_EQ(written["config"], (Json{{"version", 1}, {"provider", "azure-openai"}, {"deployment", "east"},
                                     {"endpoint", "https://e.example"}}));
  EXPECT_EQ(written["endpoint_resolved"], "https://e.example");
  EXPECT_EQ(core::read_file(file()), written["config"].dump(2) + "\n");

  Json read = Json::parse(call("GET", "demo").body);
  EXPECT_EQ(read["configured"], true);
  EXPECT_EQ(read["path"], file().string());
  EXPECT_EQ(read["config"], written["config"]);

  EXPECT_EQ(Json::parse(call("DELETE", "demo").body), (Json{{"ok", true}, {"slug", "demo"}, {"removed", true}}));
  EXPECT_EQ(Json::parse(call("DELETE", "demo").body)["removed"], false);
}

TEST_F(LlmRoutesTest, RefusalsTable) {
  struct Case {
    const char* method;
    const char* slug;
    const char* body;
    long status;
    Json detail;
  };
  const Case cases[] = {
      {"PUT", "demo", R"({"provider":"azure-openai"})", 400, "azure-openai provider requires a 'deployment' name"},
      {"PUT", "demo", R"({"provider":"Bogus"})", 400,
       "unsupported provider 'bogus'; expected one of anthropic, openai, azure-openai"},
      {"GET", "ghost", "", 404, "Project 'ghost' not found"},
      {"DELETE", "ghost", "", 404, "Project 'ghost' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.slug + " " + c.body);
    auto response = call(c.method, c.slug, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(Json::parse(response.body)["detail"], c.detail);
  }
  EXPECT_EQ(call("PUT", "demo", R"({"model":"x"})").status, 422);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace corvantis::agent
