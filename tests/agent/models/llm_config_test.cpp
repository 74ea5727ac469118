/*
 * Tests the per-project model config file. read_config gives nullopt for anything it cannot accept
 * and otherwise returns the raw object. normalize turns a payload into a canonical, ordered object
 * or throws LlmConfigError with user-facing text. write_config, clear_config and resolve_endpoint
 * are built on those two. Each test gets a fresh temporary project directory and an environment
 * with the model variables cleared, so results depend only on what the test itself writes.
 */
#include "corvantis/agent/models/llm_config.h"

#include <gtest/gtest.h>

#include <thread>

#include "corvantis/core/files.h"
#include "fakes/test_support.h"
#include "model_env.h"

namespace corvantis::agent::models {
namespace {

using core::Json;
namespace fs = std::filesystem;

class LlmConfigTest : public ::testing::Test {
 protected:
  // Writes raw text straight to config_path without going through normalize, so tests can plant
  // files that write_config would refuse.
  void write(const std::string& text) { testing::write_text(config_path(dir.path()), text); }
  ModelEnv env;
  testing::TempDir dir;
};

TEST_F(LlmConfigTest, ReadTreatsEveryBrokenFileAsAbsent) {
  // An empty root counts as no project and gives nullopt.
  EXPECT_EQ(read_config(""), std::nullopt);
  EXPECT_EQ(read_config(dir.path()), std::nullopt);  // no file
  const char* broken[] = {
      "{not json",
      "[1, 2]",
      R"({"provider": "bogus"})",
      R"({"model": "gpt-4o"})",
      "{\"provider\": \"openai\", \"notes\": \"\xff\xfe\"}",  // not UTF-8
  };
  // Each case overwrites the same file. Bad JSON, a non-object, an unknown provider, a missing
  // provider and invalid UTF-8 must all read as absent.
  for (const char* text : broken) {
    write(text);
    EXPECT_EQ(read_config(dir.path()), std::nullopt) << text;
  }
  // read_config does not normalize, so the padded mixed-case provider and the extension key come
  // back exactly as written.
  write(R"({"provider": " OpenAI ", "model": "gpt-4o-mini", "x_team": [1]})");
  EXPECT_EQ(read_config(dir.path()), (Json{{"provider", " OpenAI "}, {"model", "gpt-4o-mini"}, {"x_team", {1}}}));
}

TEST_F(LlmConfigTest, NormalizeKeepsKnownNonEmptyFieldsInOrderAndExtensions) {
  // Expected changes: the empty 'model' and null 'summary_model' are dropped, and so is 'other',
  // which is neither known nor x_-prefixed. The provider is trimmed and lowercased, the number
  // 2024 becomes the string "2024", and 'version': 1 is added.
  Json payload = {{"notes", "shared"}, {"model", ""}, {"provider", " Azure-OpenAI "}, {"deployment", "east"},
                  {"api_version", 2024}, {"summary_model", nullptr}, {"x_owner", {{"team", "a"}}}, {"other", 1}};
  Json expected = {{"version", 1}, {"provider", "azure-openai"}, {"deployment", "east"}, {"api_version", "2024"},
                   {"notes", "shared"}, {"x_owner", {{"team", "a"}}}};
  Json canonical = normalize(payload);
  EXPECT_EQ(canonical, expected);
  // Input had 'notes' first, but output puts it after api_version, so key order is fixed by
  // normalize and not taken from the input.
  EXPECT_EQ(canonical.dump(), expected.dump());  // key order too
}

TEST_F(LlmConfigTest, NormalizeRefusesWithTheUserFacingMessages) {
  struct Case {
    Json payload;
    const char* message;
  } cases[] = {
      {{{"provider", "Bogus"}}, "unsupported provider 'bogus'; expected one of anthropic, openai, azure-openai"},
      {Json::object(), "unsupported provider ''; expected one of anthropic, openai, azure-openai"},
      {{{"provider", "azure-openai"}}, "azure-openai provider requires a 'deployment' name"},
      {{{"provider", "azure-openai"}, {"deployment", ""}}, "azure-openai provider requires a 'deployment' name"},
  };
  // A payload that normalize accepts is recorded as a failure. A provider is lowercased in the
  // message ('Bogus' becomes 'bogus'), and a missing one shows as ''.
  for (const auto& c : cases) {
    try {
      normalize(c.payload);
      ADD_FAILURE() << "accepted " << c.payload.dump();
    } catch (const LlmConfigError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST_F(LlmConfigTest, WriteCreatesTheDirectoryAndWritesIndentedTextAtomically) {
  // The returned object is the normalized one, so 'version': 1 comes first.
  Json written = write_config(dir.path(), {{"provider", "openai"}, {"model", "gpt-4o-mini"}, {"x_a", true}});
  EXPECT_EQ(written, (Json{{"version", 1}, {"provider", "openai"}, {"model", "gpt-4o-mini"}, {"x_a", true}}));
  // The stored text uses two-space indentation, canonical key order and a trailing newline.
  EXPECT_EQ(core::read_file(config_path(dir.path())),
            "{\n  \"version\": 1,\n  \"provider\": \"openai\",\n  \"model\": \"gpt-4o-mini\",\n  \"x_a\": true\n}\n");
  EXPECT_EQ(read_config(dir.path()), written);
  // No temporary file is left beside it.
  int entries = 0;
  // The output directory must hold only llm.json. A leftover temporary file would make the count
  // 2.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path() / "_bmad-output")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(LlmConfigTest, RefusedWriteLeavesTheOldFile) {
  write_config(dir.path(), {{"provider", "anthropic"}});
  // The azure-openai payload has no deployment, so it is refused, and the earlier anthropic file
  // must survive untouched.
  EXPECT_THROW(write_config(dir.path(), {{"provider", "azure-openai"}}), LlmConfigError);
  EXPECT_EQ(read_config(dir.path())->value("provider", ""), "anthropic");
}

TEST_F(LlmConfigTest, ConcurrentWritersNeverShareATemporaryFile) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      // 8 threads times 20 writes gives 160 overlapping writes. Which writer lands last is not
      // checked, only that the result parses and no temporary file remains.
      for (int j = 0; j < 20; ++j) write_config(dir.path(), {{"provider", "openai"}, {"model", "m" + std::to_string(i)}});
    });
  for (auto& writer : writers) writer.join();
  auto config = read_config(dir.path());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->value("provider", ""), "openai");
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path() / "_bmad-output")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(LlmConfigTest, ClearReportsWhetherAFileWasDeleted) {
  // clear_config returns true only when it actually removed a file, so both the first and the
  // repeated call return false.
  EXPECT_FALSE(clear_config(dir.path()));
  write_config(dir.path(), {{"provider", "openai"}});
  EXPECT_TRUE(clear_config(dir.path()));
  EXPECT_FALSE(fs::exists(config_path(dir.path())));
  EXPECT_FALSE(clear_config(dir.path()));
}

TEST_F(LlmConfigTest, ResolveEndpointPrefersTheFileThenTheNamedVariableThenTheDefaultVariable) {
  EXPECT_EQ(resolve_endpoint(nullptr), std::nullopt);
  set_env({{"AZURE_OPENAI_ENDPOINT", "https://default.example"}});
  EXPECT_EQ(resolve_endpoint(nullptr), "https://default.example");
  // The named variable is unset here, so the default variable is used.
  EXPECT_EQ(resolve_endpoint({{"endpoint_secret_name", "TEAM_AZURE_ENDPOINT"}}), "https://default.example");
  set_env({{"TEAM_AZURE_ENDPOINT", "https://team.example"}});
  EXPECT_EQ(resolve_endpoint({{"endpoint_secret_name", "TEAM_AZURE_ENDPOINT"}}), "https://team.example");
  // An endpoint in the config beats both variables and is returned as is, trailing slash included.
  EXPECT_EQ(resolve_endpoint({{"endpoint", "https://file.example/"}, {"endpoint_secret_name", "TEAM_AZURE_ENDPOINT"}}),
            "https://file.example/");
  // config_path joins the root with _bmad-output/llm.json.
  EXPECT_EQ(config_path("/p"), fs::path("/p/_bmad-output/llm.json"));
}

}  // namespace
}  // namespace corvantis::agent::models
