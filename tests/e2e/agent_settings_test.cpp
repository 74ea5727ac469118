// Model settings through the real backend: a save switches the next turn to another provider and
// model, the key goes to the framework's secret store and the rest to ~/.corvantis/env, and both are
// loaded again by the next process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "fakes/backend_process.h"
#include "fakes/fake_model_provider.h"

namespace corvantis::testing {
namespace {

using core::Json;
using namespace std::chrono_literals;

ClientResponse post_json(const BackendProcess& backend, const std::string& path, const Json& body) {
  ClientRequest request{.method = "POST", .url = backend.url(path), .body = body.dump(), .timeout = 60s};
  request.headers = {{"Content-Type", "application/json"}};
  return http_request(request);
}

TEST(AgentSettings, SaveSwitchesTheNextTurnAndSurvivesARestart) {
  TempDir home;
  FakeModelProvider provider;
  // No Secret Service here: the framework tool keeps secrets in its owner-only file under HOME.
  const EnvMap env{{"HOME", home.path().string()},
                   {"ANTHROPIC_API_KEY", "anthropic-key"},
                   {"ANTHROPIC_BASE_URL", provider.anthropic_base_url()},
                   {"OPENAI_BASE_URL", provider.openai_base_url()},
                   {"DBUS_SESSION_BUS_ADDRESS", "<unset>"}};
  {
    BackendProcess backend(env);
    ASSERT_TRUE(backend.start()) << backend.stderr_text();
    provider.enqueue(FakeReply::text("from anthropic"));
    ASSERT_EQ(post_json(backend, "/api/agent/chat", Json{{"thread_id", "s"}, {"text", "one"}}).status, 200);

    auto saved = post_json(backend, "/api/agent/settings",
                           Json{{"provider", "openai"}, {"api_key", "openai-key"}, {"model", "gpt-4o-mini"}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(Json::parse(saved.body), (Json{{"ok", true}, {"provider", "openai"}}));

    Json view = Json::parse(http_get(backend.url("/api/agent/settings")).body);
    EXPECT_EQ(view["provider"], "openai");
    EXPECT_EQ(view["model"], "gpt-4o-mini");
    EXPECT_EQ(view["keys_present"], (Json{{"anthropic", true}, {"openai", true}, {"azure-openai", false}}));

    // The next turn builds a fresh graph with the new provider and model.
    provider.enqueue(FakeReply::text("from openai"));
    ASSERT_EQ(post_json(backend, "/api/agent/chat", Json{{"thread_id", "s"}, {"text", "two"}}).status, 200);
    auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/v1/chat/completions");
    EXPECT_EQ(requests[1].body["model"], "gpt-4o-mini");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer openai-key");

    // The key went to the secret store, not to the environment file.
    auto env_file = home.path() / ".corvantis" / "env";
    EXPECT_EQ(core::read_file(env_file), "CORVANTIS_LLM_PROVIDER=openai\nCORVANTIS_OPENAI_MODEL=gpt-4o-mini\n");
    struct stat info {};
    ASSERT_EQ(::stat(env_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto refused = post_json(backend, "/api/agent/settings", Json{{"provider", "openai"}, {"compaction_trigger_tokens", 10}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body)["detail"], "compaction_trigger_tokens must be ≥ 50000 per Anthropic API");
    EXPECT_EQ(backend.stop(), 0);
  }
  // A new process loads the key from the secret store and the choice from the file.
  BackendProcess restarted(env);
  ASSERT_TRUE(restarted.start()) << restarted.stderr_text();
  EXPECT_NE(restarted.stdout_text().find("OPENAI_API_KEY"), std::string::npos);
  provider.enqueue(FakeReply::text("still openai"));
  ASSERT_EQ(post_json(restarted, "/api/agent/chat", Json{{"thread_id", "s2"}, {"text", "three"}}).status, 200);
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body["model"], "gpt-4o-mini");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer openai-key");
}

}  // namespace
}  // namespace corvantis::testing
