/*
 * Tests how the agent picks its chat model. effective_provider and pick_model combine the
 * project's llm.json, the environment and an optional session token into a configured client.
 * build_named_model turns a 'provider:model' spec into a client, or nullptr. Each case sets
 * variables in a fresh ModelEnv scope and a temporary project. It then checks the chosen provider,
 * the model, the client options and, through the fake provider, the requests actually sent.
 */
#include "corvantis/agent/models/selection.h"

#include <gtest/gtest.h>

#include "corvantis/agent/models/anthropic_chat_model.h"
#include "corvantis/agent/models/openai_chat_model.h"
#include "fakes/test_support.h"
#include "model_env.h"

namespace corvantis::agent::models {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// One row of the selection table. A nullopt provider means none is usable, so pick_model is not
// called for that row.
struct SelectionCase {
  const char* name;
  Vars vars;
  const char* llm_json;  // nullptr: no file
  std::optional<std::string> provider;
  const char* model = "";  // what pick_model names, when a provider is selected
};

class Selection : public ProviderTest {
 protected:
  // Writes llm.json only when text is given, and returns the project root either way.
  std::string root_with(const char* llm_json) {
    if (!llm_json) return dir.path().string();
    testing::write_text(dir.path() / "_bmad-output/llm.json", llm_json);
    return dir.path().string();
  }
  testing::TempDir dir;
};

TEST_F(Selection, ProviderAndModelFollowFileThenChoiceThenFixedOrder) {
  // The rows show this order. A valid file's provider wins if its credentials are present, and its
  // model beats the model variable. Next comes the provider variable if that provider has
  // credentials. Last is a fixed order in which azure-openai, which needs both key and endpoint,
  // comes before openai. Invalid files, unknown providers and blank model variables are ignored.
  // The defaults are claude-opus-4-7, gpt-4o, and gpt-4o as the Azure deployment.
  const SelectionCase cases[] = {
      {"only anthropic key", {{"ANTHROPIC_API_KEY", "a"}}, nullptr, "anthropic", "claude-opus-4-7"},
      {"chosen provider without its key", {{"CORVANTIS_LLM_PROVIDER", "openai"}, {"ANTHROPIC_API_KEY", "a"}}, nullptr,
       "anthropic", "claude-opus-4-7"},
      {"chosen provider with its key", {{"CORVANTIS_LLM_PROVIDER", " OpenAI "}, {"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "o"}},
       nullptr, "openai", "gpt-4o"},
      {"azure key without endpoint", {{"AZURE_OPENAI_API_KEY", "z"}}, nullptr, std::nullopt},
      {"azure key without endpoint, openai key", {{"AZURE_OPENAI_API_KEY", "z"}, {"OPENAI_API_KEY", "o"}}, nullptr, "openai", "gpt-4o"},
      {"azure before openai", {{"AZURE_OPENAI_API_KEY", "z"}, {"AZURE_OPENAI_ENDPOINT", "https://e"}, {"OPENAI_API_KEY", "o"}},
       nullptr, "azure-openai", "gpt-4o"},
      {"chosen azure needs the endpoint", {{"CORVANTIS_LLM_PROVIDER", "azure-openai"}, {"AZURE_OPENAI_API_KEY", "z"}, {"OPENAI_API_KEY", "o"}},
       nullptr, "openai", "gpt-4o"},
      {"model variables", {{"ANTHROPIC_API_KEY", "a"}, {"CORVANTIS_ANTHROPIC_MODEL", " claude-haiku-4-5 "}}, nullptr,
       "anthropic", "claude-haiku-4-5"},
      {"blank model variable", {{"ANTHROPIC_API_KEY", "a"}, {"CORVANTIS_ANTHROPIC_MODEL", "  "}}, nullptr, "anthropic", "claude-opus-4-7"},
      {"file pins openai with its key", {{"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "o"}, {"CORVANTIS_OPENAI_MODEL", "gpt-x"}},
       R"({"provider": "openai", "model": "gpt-4o-mini"})", "openai", "gpt-4o-mini"},
      {"file pins openai without its key", {{"ANTHROPIC_API_KEY", "a"}}, R"({"provider": "openai", "model": "gpt-4o-mini"})",
       "anthropic", "claude-opus-4-7"},
      {"file with unknown provider", {{"OPENAI_API_KEY", "o"}}, R"({"provider": "mistral", "model": "m"})", "openai", "gpt-4o"},
      {"file with invalid json", {{"OPENAI_API_KEY", "o"}}, R"({"provider": "anthropic")", "openai", "gpt-4o"},
      {"file pins azure by secret name",
       {{"AZURE_OPENAI_API_KEY", "z"}, {"TEAM_AZURE_ENDPOINT", "https://team"}, {"ANTHROPIC_API_KEY", "a"}},
       R"({"provider": "azure-openai", "deployment": "east", "endpoint_secret_name": "TEAM_AZURE_ENDPOINT"})", "azure-openai", "east"},
      {"file pins azure without any endpoint", {{"AZURE_OPENAI_API_KEY", "z"}, {"ANTHROPIC_API_KEY", "a"}},
       R"({"provider": "azure-openai", "deployment": "east"})", "anthropic", "claude-opus-4-7"},
      {"nothing configured", {}, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new ModelEnv per row clears the variables and later restores them, so one row's settings
    // never leak into the next.
    ModelEnv scope;
    set_env(c.vars);
    // Each row gets its own project directory, so an earlier row's llm.json cannot be picked up.
    testing::TempDir project;
    std::string root = project.path().string();
    if (c.llm_json) testing::write_text(project.path() / "_bmad-output/llm.json", c.llm_json);
    EXPECT_EQ(effective_provider(root), c.provider) << c.name;
    if (!c.provider) continue;
    PickedModel picked = pick_model(root);
    EXPECT_EQ(picked.model, c.model) << c.name;
    // The built client must report the same provider and model that the pick names.
    EXPECT_EQ(picked.client->provider(), *c.provider) << c.name;
    EXPECT_EQ(picked.client->model(), c.model) << c.name;
  }
}

TEST_F(Selection, AzureClientUsesThePinnedSecretEndpointAndApiVersion) {
  // The endpoint comes from the variable named in the file. Its trailing slash is absorbed before
  // /openai/deployments/east, and the API-version variable goes into the query.
  set_env({{"AZURE_OPENAI_API_KEY", "z"}, {"TEAM_AZURE_ENDPOINT", "https://team.example/"}, {"AZURE_OPENAI_API_VERSION", "2025-01-01"}});
  PickedModel picked = pick_model(root_with(R"({"provider": "azure-openai", "deployment": "east",
                                                "endpoint_secret_name": "TEAM_AZURE_ENDPOINT"})"));
  auto* client = dynamic_cast<OpenAIChatModel*>(picked.client.get());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->options().url, "https://team.example/openai/deployments/east/chat/completions?api-version=2025-01-01");
  // The main model gets 8192 max tokens, against 1024 for named models below.
  EXPECT_EQ(client->options().max_tokens, 8192);
}

TEST_F(Selection, CompactionNeedsACapableModelAndTheSwitch) {
  struct Case {
    const char* model;
    const char* flag;
    bool on;
  } cases[] = {{"claude-sonnet-4-6-20260101", "1", true}, {"claude-sonnet-4-6-20260101", "", false},
               {"claude-sonnet-4-6", "on", false},        {"claude-opus-4-7", " YES ", true},
               {"claude-haiku-4-5", "true", false},       {"my-claude-mythos-preview", "true", true}};
  // ' YES ' shows the switch is trimmed and case-insensitive. haiku-4-5 stays off even with
  // 'true', so the model's capability also gates compaction. The padded ' 5000 ' parses to 5000.
  for (const auto& c : cases) {
    ModelEnv scope;
    set_env({{"ANTHROPIC_API_KEY", "a"}, {"CORVANTIS_ANTHROPIC_MODEL", c.model}, {"CORVANTIS_COMPACTION_TRIGGER_TOKENS", " 5000 "}});
    if (*c.flag) core::Env::set("CORVANTIS_ENABLE_COMPACTION", c.flag);
    PickedModel picked = pick_model();
    EXPECT_EQ(picked.compaction, c.on) << c.model << " " << c.flag;
    auto& options = dynamic_cast<AnthropicChatModel&>(*picked.client).options();
    // The trigger option is set only when compaction is on.
    EXPECT_EQ(options.compaction_trigger, c.on ? std::optional<long long>(5000) : std::nullopt);
  }
  EXPECT_FALSE(is_compaction_capable("claude-sonnet-4-5"));
  EXPECT_TRUE(is_compaction_capable("claude-opus-4-6"));
}

TEST_F(Selection, FailuresCarryTheUserFacingMessages) {
  try {
    // No file, no API key and no session token, so selection must fail with this message.
    pick_model(root_with(nullptr));
    ADD_FAILURE() << "no provider and no session must fail";
  } catch (const ModelSelectionError& error) {
    EXPECT_STREQ(error.what(),
                 "No LLM API key configured and no Corvantis session \xe2\x80\x94 cannot run agent. Set "
                 "ANTHROPIC_API_KEY / OPENAI_API_KEY / AZURE_OPENAI_API_KEY, or sign in.");
  }
  EXPECT_THROW(pick_model("", std::string()), ModelSelectionError);  // an empty token is no session
}

TEST_F(Selection, HostedModeSendsTheBearerTokenThroughTheProxy) {
  struct Case {
    const char* provider;
    const char* path;
    const char* model;
  } cases[] = {{"", "/v1/messages", "claude-opus-4-7"},
               {"bogus", "/v1/messages", "claude-opus-4-7"},
               {"openai", "/v1/proxy/openai/v1/chat/completions", "gpt-4o"},
               {"azure-openai", "/v1/proxy/azure/gpt-4o/chat/completions", "gpt-4o"}};
  for (const auto& c : cases) {
    // An empty provider sets nothing, and values set here stay for later rows. That is why the
    // unset row runs first and 'bogus' falls back to anthropic.
    if (*c.provider) core::Env::set("CORVANTIS_LLM_PROVIDER", c.provider);
    fake.enqueue(testing::FakeReply::text("hello"));
    // With a session token and no API keys, requests go through the proxy at the license base URL
    // that ProviderTest points at the fake.
    PickedModel picked = pick_model(root_with(nullptr), std::string("tok-123"));
    EXPECT_EQ(picked.model, c.model);
    EXPECT_FALSE(picked.compaction);
    EXPECT_EQ(picked.client->invoke(one_message(), nullptr, {}).content, "hello") << c.provider;
    // The fake keeps every request, so back() is the one this row just sent.
    const auto recorded = fake.requests().back();
    EXPECT_EQ(recorded.path, c.path);
    EXPECT_EQ(recorded.header("authorization"), "Bearer tok-123");
    // The token travels only as a bearer header, and no x-api-key is sent.
    EXPECT_EQ(recorded.header("x-api-key"), "");
    EXPECT_EQ(recorded.body["max_tokens"], 8192);
    // Anthropic-format proxy requests also carry their own user agent and never ask for context
    // management.
    if (recorded.anthropic()) {
      EXPECT_EQ(recorded.header("user-agent"), "corvantis-desktop/1.0");
      EXPECT_FALSE(recorded.body.contains("context_management"));
    }
  }
}

TEST_F(Selection, HostedAnthropicSendsNoCompactionEvenWhenSwitchedOn) {
  set_env({{"CORVANTIS_ENABLE_COMPACTION", "1"}});
  // An empty root with a token defaults to anthropic, even though the compaction switch is set.
  PickedModel picked = pick_model("", std::string("tok"));
  EXPECT_EQ(picked.model, "claude-opus-4-7");
  EXPECT_FALSE(picked.compaction);  // the summarizer must keep working: nothing compacts on the proxy
  EXPECT_FALSE(dynamic_cast<AnthropicChatModel&>(*picked.client).options().compaction_trigger);
}

TEST_F(Selection, HostedModeHonoursThePinnedModelOfTheHostedProvider) {
  set_env({{"CORVANTIS_LLM_PROVIDER", "azure-openai"}});
  // The pinned deployment ' west ' is trimmed, then used both as the model and in the proxy path.
  PickedModel picked = pick_model(root_with(R"({"provider": "azure-openai", "deployment": " west "})"), std::string("t"));
  EXPECT_EQ(picked.model, "west");
  EXPECT_EQ(dynamic_cast<OpenAIChatModel&>(*picked.client).options().url,
            fake.base_url() + "/v1/proxy/azure/west/chat/completions");
}

TEST_F(Selection, NamedSpecsBuildOnlyWhenTheirKeysArePresent) {
  struct Case {
    const char* spec;
    const char* provider;  // nullptr: no client
    const char* model;
  } cases[] = {{"oai:gpt-4o-mini", "openai", "gpt-4o-mini"}, {"OpenAI:gpt-4o", "openai", "gpt-4o"},
               {"azure:summaries", "azure-openai", "summaries"}, {"azure-openai:east", "azure-openai", "east"},
               {"claude-haiku-4-5", "anthropic", "claude-haiku-4-5"}, {"anthropic:claude-haiku-4-5", "anthropic", "claude-haiku-4-5"},
               {"mistral:large", nullptr, ""}, {"openai:", nullptr, ""}};
  for (const auto& c : cases) EXPECT_EQ(build_named_model(c.spec), nullptr) << "no keys: " << c.spec;
  set_env({{"OPENAI_API_KEY", "o"}, {"ANTHROPIC_API_KEY", "a"}, {"AZURE_OPENAI_API_KEY", "z"}});
  // An Azure key alone is not enough; the endpoint variable is needed too.
  EXPECT_EQ(build_named_model("azure:summaries"), nullptr) << "azure needs the endpoint too";
  set_env({{"AZURE_OPENAI_ENDPOINT", fake.azure_endpoint()}});
  for (const auto& c : cases) {
    auto client = build_named_model(c.spec);
    if (!c.provider) {
      EXPECT_EQ(client, nullptr) << c.spec;
      continue;
    }
    ASSERT_NE(client, nullptr) << c.spec;
    EXPECT_EQ(client->provider(), c.provider) << c.spec;
    EXPECT_EQ(client->model(), c.model) << c.spec;
  }
  // Named models ask for short answers.
  fake.enqueue(testing::FakeReply::text("sum"));
  // The named Azure client uses the endpoint variable, the deployment from the spec and the
  // api-key header. It asks for 1024 tokens instead of 8192.
  build_named_model("azure:summaries")->invoke(one_message("summarise"), nullptr, {});
  const auto recorded = fake.requests().back();
  EXPECT_EQ(recorded.path, "/openai/deployments/summaries/chat/completions");
  EXPECT_EQ(recorded.query, "api-version=2024-10-21");
  EXPECT_EQ(recorded.header("api-key"), "z");
  EXPECT_EQ(recorded.body["max_tokens"], 1024);
}

}  // namespace
}  // namespace corvantis::agent::models
