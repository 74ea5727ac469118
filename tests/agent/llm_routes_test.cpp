/*
 * Runs the per-project LLM override routes on a real test server. The tests check the view the
 * routes return, the llm.json they write, the requests they refuse, and how a saved endpoint
 * decides whether pick_model will send the Azure key there. The fixture mounts the routes under
 * /api/orchestrator with a resolver that knows only the project "demo", whose root is a temporary
 * directory. HOME and the environment are scoped to each test.
 */
#include "corvantis/agent/llm_routes.h"

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/agent/chat_model.h"
#include "corvantis/agent/models/selection.h"
#include "corvantis/core/files.h"
#include "corvantis/core/trusted_hosts.h"
#include "corvantis/framework/framework_error.h"
#include "fakes/fake_model_provider.h"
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
  // HOME is moved to a temporary directory and AZURE_OPENAI_ENDPOINT is cleared, so neither the
  // real home nor an endpoint from the outer environment reaches these tests.
  LlmRoutesTest() {
    env_.set("HOME", home_.path().string());
    env_.unset("AZURE_OPENAI_ENDPOINT");
    http::Router orchestrator;
    // Any slug but "demo" throws FrameworkError, which the routes answer with 404 and the message
    // as detail.
    register_llm_routes(orchestrator, [this](const std::string& slug) {
      if (slug != "demo") throw framework::FrameworkError("Project '" + slug + "' not found");
      return root_.path().string();
    });
    auto app = std::make_shared<http::Router>();
    app->mount("/api/orchestrator", orchestrator);
    server_ = std::make_unique<harness::RunningServer>(app);
  }
  // Content-Type is sent only with a body, so GET and DELETE go without one.
  harness::ClientResponse call(const std::string& method, const std::string& slug, const std::string& body = "") {
    harness::HeaderList headers;
    if (!body.empty()) headers = {{"Content-Type", "application/json"}};
    return send_request(method, server_->url("/api/orchestrator/projects/" + slug + "/llm"), headers, body);
  }
  std::filesystem::path file() const { return root_.path() / "_bmad-output" / "llm.json"; }

  harness::TempDir home_;
  harness::ScopedEnv env_;
  harness::TempDir root_;
  std::unique_ptr<harness::RunningServer> server_;
};

TEST_F(LlmRoutesTest, PutGetDeleteRoundTrip) {
  // Before any PUT the view reports unconfigured, with a null config, and lists the three accepted
  // providers.
  auto empty = call("GET", "demo");
  ASSERT_EQ(empty.status, 200);
  Json view = Json::parse(empty.body);
  EXPECT_EQ(view["configured"], false);
  EXPECT_EQ(view["config"], nullptr);
  EXPECT_EQ(view["supported_providers"], Json::array({"anthropic", "openai", "azure-openai"}));

  // The provider is trimmed and lowercased, the empty model and the unknown x_team key are
  // dropped, and version 1 is added to what is saved.
  auto put = call("PUT", "demo",
                  R"({"provider":" Azure-OpenAI ","deployment":"east","model":"","endpoint":"https://e.example","x_team":1})");
  ASSERT_EQ(put.status, 200) << put.body;
  Json written = Json::parse(put.body);
  EXPECT_EQ(written["config"], (Json{{"version", 1}, {"provider", "azure-openai"}, {"deployment", "east"},
                                     {"endpoint", "https://e.example"}}));
  EXPECT_EQ(written["endpoint_resolved"], "https://e.example");
  // The file holds exactly the returned config, indented by two, with a trailing newline.
  EXPECT_EQ(core::read_file(file()), written["config"].dump(2) + "\n");

  Json read = Json::parse(call("GET", "demo").body);
  EXPECT_EQ(read["configured"], true);
  EXPECT_EQ(read["path"], file().string());
  EXPECT_EQ(read["config"], written["config"]);

  EXPECT_EQ(Json::parse(call("DELETE", "demo").body), (Json{{"ok", true}, {"slug", "demo"}, {"removed", true}}));
  // A second DELETE still succeeds but reports that nothing was removed.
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
  // A body without a provider fails validation with 422 rather than the route's own 400, and none
  // of the refusals wrote a file.
  EXPECT_EQ(call("PUT", "demo", R"({"model":"x"})").status, 422);
  EXPECT_FALSE(std::filesystem::exists(file()));

  // An endpoint that may not carry the key is refused before anything is written or recorded.
  auto plain = call("PUT", "demo", R"({"provider":"azure-openai","deployment":"d","endpoint":"http://e.example"})");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(Json::parse(plain.body)["detail"],
            "endpoint: the address 'http://e.example' must be https (plain http only on a loopback address)");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(core::trusted_hosts_file()));
}

// llm.json travels with the repository: an endpoint only it names gets no key until the user saves
// it through the route on this machine; then turns go there.
TEST_F(LlmRoutesTest, AnEndpointOnlyTheProjectFileNamesGetsTheKeyOnlyAfterItIsSavedHere) {
  harness::FakeModelProvider provider;
  env_.set("AZURE_OPENAI_API_KEY", "azure-key");
  env_.unset("ANTHROPIC_API_KEY");
  env_.unset("OPENAI_API_KEY");
  env_.unset("CORVANTIS_LLM_PROVIDER");
  // The project file names an Azure endpoint that has not been confirmed on this machine and that
  // AZURE_OPENAI_ENDPOINT does not name.
  const Json pinned{{"provider", "azure-openai"}, {"deployment", "east"}, {"endpoint", provider.azure_endpoint()}};
  core::atomic_write(file(), pinned.dump());
  const std::string root = root_.path().string();

  EXPECT_EQ(models::effective_provider(root), "azure-openai");
  // pick_model refuses before any request is sent, and its message names both the endpoint and the
  // route that confirms it.
  try {
    models::pick_model(root);
    ADD_FAILURE() << "a client was built for an unconfirmed endpoint";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("'" + provider.azure_endpoint() + "'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("PUT /api/orchestrator/projects/{slug}/llm"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(provider.requests().empty());

  // AZURE_OPENAI_ENDPOINT's own host needs no confirmation.
  env_.set("AZURE_OPENAI_ENDPOINT", provider.azure_endpoint());
  EXPECT_NO_THROW(models::pick_model(root));
  env_.unset("AZURE_OPENAI_ENDPOINT");

  // Saving the same config through PUT records the host as confirmed. After that, a turn reaches
  // the fake provider with the Azure key in its api-key header.
  auto saved = call("PUT", "demo", pinned.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(core::host_confirmed(provider.azure_endpoint()));
  provider.enqueue(harness::FakeReply::text("hello"));
  ChatRequest request;
  request.messages = {Message::human("hi")};
  models::pick_model(root).client->invoke(request, nullptr, {});
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(provider.requests()[0].header("api-key"), "azure-key");
}

// A variable named by endpoint_secret_name is read only when it holds an address: a repository
// naming a key's variable must not get that key shown as its "endpoint".
TEST_F(LlmRoutesTest, ASecretNamedAsTheEndpointIsNeverShownUnlessItIsAnAddress) {
  // The variable named in the file holds a key rather than an address, so the view ignores it and
  // resolves the endpoint from AZURE_OPENAI_ENDPOINT instead.
  env_.set("SOME_API_KEY", "sk-not-an-address");
  env_.set("AZURE_OPENAI_ENDPOINT", "https://mine.example");
  core::atomic_write(file(), R"({"provider":"azure-openai","deployment":"d","endpoint_secret_name":"SOME_API_KEY"})");
  auto view = call("GET", "demo");
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(view.body.find("sk-not-an-address"), std::string::npos);
  EXPECT_EQ(Json::parse(view.body)["endpoint_resolved"], "https://mine.example");
}

}  // namespace
}  // namespace corvantis::agent
