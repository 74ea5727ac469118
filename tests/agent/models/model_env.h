// Test helpers for the model tests: a guard that clears every model-related environment variable
// for one test and restores the previous values afterwards, and a scripted-provider fixture.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/agent/chat_model.h"
#include "corvantis/core/env.h"
#include "fakes/fake_model_provider.h"

namespace corvantis::agent::models {

class ModelEnv {
 public:
  ModelEnv() {
    for (const char* name : kNames) {
      saved_.emplace_back(name, core::Env::raw(name));
      core::Env::unset(name);
    }
  }
  ~ModelEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) core::Env::set(name, *value);
      else core::Env::unset(name);
    }
  }
  ModelEnv(const ModelEnv&) = delete;
  ModelEnv& operator=(const ModelEnv&) = delete;

  static constexpr const char* kNames[] = {
      "CORVANTIS_LLM_PROVIDER", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "AZURE_OPENAI_API_KEY",
      "AZURE_OPENAI_ENDPOINT", "AZURE_OPENAI_API_VERSION", "CORVANTIS_ANTHROPIC_MODEL", "CORVANTIS_OPENAI_MODEL",
      "CORVANTIS_AZURE_OPENAI_DEPLOYMENT", "CORVANTIS_ENABLE_COMPACTION", "CORVANTIS_COMPACTION_TRIGGER_TOKENS",
      "CORVANTIS_LICENSE_BASE_URL", "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "CORVANTIS_MAX_COST_PER_THREAD",
      "TEAM_AZURE_ENDPOINT"};

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void set_env(const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) core::Env::set(name, value);
}

// A clean environment plus a fake provider that every base URL points at; call() collects the
// streamed pieces in `chunks`.
class ProviderTest : public ::testing::Test {
 protected:
  static ChatRequest one_message(const std::string& text = "hi") {
    ChatRequest request;
    request.messages = {Message::human(text)};
    return request;
  }
  Message call(ChatModel&& model, const ChatRequest& request = one_message()) {
    return model.invoke(request, [&](const MessageChunk& chunk) { chunks.push_back(chunk); }, {});
  }

  ProviderTest() {
    set_env({{"ANTHROPIC_BASE_URL", fake.anthropic_base_url()},
             {"OPENAI_BASE_URL", fake.openai_base_url()},
             {"CORVANTIS_LICENSE_BASE_URL", fake.base_url() + "/"}});
  }
  ModelEnv env;
  testing::FakeModelProvider fake;
  std::vector<MessageChunk> chunks;
};

}  // namespace corvantis::agent::models
