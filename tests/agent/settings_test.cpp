/*
 * Tests save_settings, current_provider and settings_view through SettingsDeps hooks that the
 * fixture fakes. The keyring is a map that can be made to throw. The effective provider is chosen
 * from whichever API key is set, and counters record graph-cache clears and memory-store resets.
 * The env file sits in a temporary directory. A valid save updates the process environment, the
 * keyring or the file, and both counters. A refused save must touch none of them.
 */
#include "corvantis/agent/settings.h"

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/core/env.h"
#include "corvantis/core/files.h"
#include "corvantis/http/errors.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

using core::Env;
using core::Json;

// Settings saves against a temporary environment file and a recording keyring.
class SettingsTest : public ::testing::Test {
 protected:
  // Clears every variable the settings code reads, so a developer's own keys or overrides cannot
  // change the results.
  SettingsTest() {
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT",
                             "CORVANTIS_LLM_PROVIDER", "CORVANTIS_ANTHROPIC_MODEL", "CORVANTIS_OPENAI_MODEL",
                             "CORVANTIS_AZURE_OPENAI_DEPLOYMENT", "CORVANTIS_SUMMARY_MODEL",
                             "CORVANTIS_EMBEDDINGS_MODEL", "CORVANTIS_LANGUAGE", "CORVANTIS_COMPACTION_TRIGGER_TOKENS",
                             "CORVANTIS_TRIM_MAX_TOKENS"}) {
      env_.unset(name);
    }
    // Throwing here simulates a keyring that cannot be used, which makes the key go to the env
    // file instead.
    deps_.store_secret = [this](const std::string& name, const std::string& value) {
      if (keyring_refuses_) throw std::runtime_error("no keyring");
      keyring_[name] = value;
    };
    // Ignores its argument and returns anthropic when ANTHROPIC_API_KEY is set, otherwise openai
    // when OPENAI_API_KEY is set, otherwise nothing, so anthropic wins when both are set.
    deps_.effective_provider = [](const std::optional<std::string>&) -> std::optional<std::string> {
      for (auto [provider, key] : {std::pair{"anthropic", "ANTHROPIC_API_KEY"}, std::pair{"openai", "OPENAI_API_KEY"}}) {
        if (Env::is_set(key)) return provider;
      }
      return std::nullopt;
    };
    // A token here switches settings_view into hosted mode.
    deps_.access_token = [this] { return access_token_; };
    deps_.clear_graph_cache = [this] { ++cache_clears_; };
    deps_.reset_memory_store = [this] { ++store_resets_; };
    deps_.env_file = [this] { return dir_.path() / ".corvantis" / "env"; };
  }
  std::string env_file_text() { return core::read_file_if_exists(deps_.env_file()).value_or("<none>"); }

  corvantis::testing::ScopedEnv env_;
  corvantis::testing::TempDir dir_;
  SettingsDeps deps_;
  std::map<std::string, std::string> keyring_;
  bool keyring_refuses_ = false;
  std::optional<std::string> access_token_;
  int cache_clears_ = 0, store_resets_ = 0;
};

TEST_F(SettingsTest, KeyGoesToTheKeyringAndTheRestToTheFile) {
  // The API key goes to the process environment and the keyring but not the file. Provider and
  // model go to the file, and the cache and store are each reset once.
  Json answer = save_settings(deps_, Json{{"provider", "openai"}, {"api_key", "sk-1"}, {"model", "gpt-4o-mini"}});
  EXPECT_EQ(answer, (Json{{"ok", true}, {"provider", "openai"}}));
  EXPECT_EQ(Env::get("OPENAI_API_KEY"), "sk-1");
  EXPECT_EQ(keyring_["OPENAI_API_KEY"], "sk-1");
  EXPECT_EQ(env_file_text(), "CORVANTIS_LLM_PROVIDER=openai\nCORVANTIS_OPENAI_MODEL=gpt-4o-mini\n");
  EXPECT_EQ(cache_clears_, 1);
  EXPECT_EQ(store_resets_, 1);
  EXPECT_EQ(current_provider(deps_), (Json{{"provider", "openai"}, {"model", "gpt-4o-mini"}}));
}

TEST_F(SettingsTest, KeyringRefusalWritesTheKeyToTheOwnerOnlyFile) {
  keyring_refuses_ = true;
  // With the keyring refusing, both keys are written to the file: the provider key before the
  // provider line, the Azure key after it.
  save_settings(deps_, Json{{"provider", "anthropic"}, {"api_key", "sk-ant"}, {"azure_openai_api_key", "az"}});
  EXPECT_EQ(env_file_text(), "ANTHROPIC_API_KEY=sk-ant\nCORVANTIS_LLM_PROVIDER=anthropic\nAZURE_OPENAI_API_KEY=az\n");
  EXPECT_EQ(Env::get("ANTHROPIC_API_KEY"), "sk-ant");
}

TEST_F(SettingsTest, SetOrClearRulesAndTheRewrittenFile) {
  // The existing file has a comment line, a quoted value and a key that the save changes.
  corvantis::testing::write_text(deps_.env_file(), "# hand-written\nFOO=\"bar\"\nCORVANTIS_SUMMARY_MODEL=old\n");
  env_.set("CORVANTIS_SUMMARY_MODEL", "old");
  env_.set("CORVANTIS_TRIM_MAX_TOKENS", "9000");
  // An empty summary_model and a trim_max_tokens of -1 both unset their variables. 50000 is the
  // smallest compaction trigger that is accepted.
  save_settings(deps_, Json{{"provider", "anthropic"},
                            {"summary_model", ""},
                            {"compaction_trigger_tokens", 50000},
                            {"trim_max_tokens", -1},
                            {"language", "es"}});
  EXPECT_FALSE(Env::raw("CORVANTIS_SUMMARY_MODEL"));
  EXPECT_FALSE(Env::raw("CORVANTIS_TRIM_MAX_TOKENS"));
  EXPECT_EQ(Env::get("CORVANTIS_COMPACTION_TRIGGER_TOKENS"), "50000");
  // The rewrite drops the comment and the quotes. It keeps CORVANTIS_SUMMARY_MODEL in its old
  // place with an empty value, appends new keys in order, and writes cleared keys with empty
  // values.
  EXPECT_EQ(env_file_text(),
            "FOO=bar\nCORVANTIS_SUMMARY_MODEL=\nCORVANTIS_LLM_PROVIDER=anthropic\nCORVANTIS_LANGUAGE=es\n"
            "CORVANTIS_COMPACTION_TRIGGER_TOKENS=50000\nCORVANTIS_TRIM_MAX_TOKENS=\n");
}

// Each refused body must raise a 400 HttpError before anything is stored. 49999 is one below the
// accepted minimum.
TEST_F(SettingsTest, RefusedRequestsChangeNothing) {
  struct Case {
    Json body;
    std::string detail;
  };
  const Case cases[] = {
      {Json{{"provider", "Bogus"}, {"api_key", "k"}}, "unsupported provider: Bogus"},
      {Json{{"provider", "openai"}, {"api_key", "k"}, {"model", "m"}, {"compaction_trigger_tokens", 49999}},
       "compaction_trigger_tokens must be ≥ 50000 per Anthropic API"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    try {
      save_settings(deps_, c.body);
      ADD_FAILURE() << "accepted";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), c.detail);
    }
    EXPECT_FALSE(Env::raw("OPENAI_API_KEY"));
    EXPECT_FALSE(Env::raw("CORVANTIS_LLM_PROVIDER"));
    EXPECT_TRUE(keyring_.empty());
    // No env file was created, and the cache was never cleared.
    EXPECT_EQ(env_file_text(), "<none>");
    EXPECT_EQ(cache_clears_, 0);
  }
}

// With an access token, every provider's key is reported as present. The provider " OpenAI " is
// trimmed and lower-cased, and its default model gpt-4o is reported.
TEST_F(SettingsTest, HostedModeReportsEveryKeyPresent) {
  access_token_ = "token";
  env_.set("CORVANTIS_LLM_PROVIDER", " OpenAI ");
  Json view = settings_view(deps_);
  EXPECT_TRUE(view["hosted_mode"]);
  EXPECT_TRUE(view["key_present"]);
  EXPECT_EQ(view["keys_present"], (Json{{"anthropic", true}, {"openai", true}, {"azure-openai", true}}));
  EXPECT_EQ(view["provider"], "openai");
  EXPECT_EQ(view["model"], "gpt-4o");

  // Without a token, only the set key counts. The provider is anthropic although
  // CORVANTIS_LLM_PROVIDER still holds OpenAI, which matches what the fixture's effective_provider
  // returns when only ANTHROPIC_API_KEY is set. The summary and embeddings models, and unset
  // overrides, are reported as null.
  access_token_.reset();
  env_.set("ANTHROPIC_API_KEY", "k");
  view = settings_view(deps_);
  EXPECT_FALSE(view["hosted_mode"]);
  EXPECT_EQ(view["keys_present"], (Json{{"anthropic", true}, {"openai", false}, {"azure-openai", false}}));
  EXPECT_EQ(view["provider"], "anthropic");
  EXPECT_EQ(view["models"], (Json{{"main", "claude-opus-4-7"}, {"summary", nullptr}, {"embeddings", nullptr}}));
  EXPECT_EQ(view["env_overrides"]["CORVANTIS_TRIM_MAX_TOKENS"], nullptr);
}

}  // namespace
}  // namespace corvantis::agent
