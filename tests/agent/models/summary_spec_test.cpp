/*
 * Tests how summary_model_spec picks the summary model. It returns nothing when neither the
 * environment nor a project file names one, and the environment value when the project file is
 * missing or has no summary_model key. A project file's summary_model wins even when that file
 * pins a different provider.
 */
#include "corvantis/agent/models/summary_spec.h"

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/agent/models/llm_config.h"
#include "fakes/test_support.h"

namespace corvantis::agent::models {
namespace {

TEST(SummarySpecTest, ProjectFileWinsOverTheEnvironmentWhateverProviderItPins) {
  corvantis::testing::ScopedEnv env;
  env.unset("CORVANTIS_SUMMARY_MODEL");
  testing::TempDir dir;
  EXPECT_EQ(summary_model_spec(dir.path().string()), std::nullopt);

  env.set("CORVANTIS_SUMMARY_MODEL", "openai:gpt-4o-mini");
  // An empty project path skips the file lookup and reads only CORVANTIS_SUMMARY_MODEL.
  EXPECT_EQ(summary_model_spec(""), "openai:gpt-4o-mini");
  testing::write_text(config_path(dir.path()), R"({"provider": "azure-openai", "deployment": "d"})");
  EXPECT_EQ(summary_model_spec(dir.path().string()), "openai:gpt-4o-mini") << "the file names no summary model";

  testing::write_text(config_path(dir.path()),
                      R"({"provider": "azure-openai", "deployment": "d", "summary_model": "claude-haiku-4-5"})");
  EXPECT_EQ(summary_model_spec(dir.path().string()), "claude-haiku-4-5");
}

}  // namespace
}  // namespace corvantis::agent::models
