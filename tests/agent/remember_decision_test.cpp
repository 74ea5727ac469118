/*
 * Tests should_force_remember, which decides from the newest human message whether the model call
 * must be forced to use the remember tool. It also checks that the compiled graph passes this
 * decision to the model as forced_tool. The decision needs a remember tool in the offered list and
 * a human message last in the history, and CORVANTIS_DISABLE_FORCE_REMEMBER turns it off.
 */
#include <gtest/gtest.h>

#include "agent/graph_fakes.h"
#include "core/scoped_env.h"
#include "corvantis/agent/agent_node.h"

namespace corvantis::agent {
namespace {

using core::Json;

// Tool list that offers remember, so only the message text decides.
const std::vector<ToolDefinition> kWithRemember = {{"read_file", "", Json::object()}, {"remember", "", Json::object()}};

struct RememberCase {
  Json content;
  bool forced;
};

TEST(ForcedRemember, DecidesOnTheNewestHumanMessage) {
  corvantis::testing::ScopedEnv env;
  env.unset("CORVANTIS_DISABLE_FORCE_REMEMBER");
  // A trigger word must start the message and be followed by more text. "Remember" and "Remember."
  // alone do not force, and neither do "Remembering" or a trigger in mid-sentence. Leading spaces
  // are ignored. A language hint on its own first line is skipped, but one on the same line blocks
  // the trigger. Text parts of array content are read together.
  const std::vector<RememberCase> cases = {
      {"Remember: I use tabs", true},
      {"Remembering this is hard", false},
      {"Remember.", false},
      {"Remember", false},
      {"note-taking app", true},
      {"  save, please", true},
      {"keep in mind the API is v2", true},
      {"don't forget the tests", true},
      {"please remember this", false},
      {"[Reply in English. Keep code/paths/identifiers as-is.]\nremember x", true},
      {"[Reply in English. Keep code/paths/identifiers as-is.] remember x", false},
      {Json::array({{{"type", "text"}, {"text", "Store"}}, {{"type", "text"}, {"text", "this"}}}), true},
  };
  for (const auto& c : cases) {
    Message human;
    human.content = c.content;
    // The earlier "remember y" must not count; only the last message decides.
    std::vector<Message> history = {Message::human("earlier: remember y"), Message::ai("ok"), human};
    EXPECT_EQ(should_force_remember(history, kWithRemember), c.forced) << c.content.dump();
  }
}

TEST(ForcedRemember, NeedsTheToolAndCanBeSwitchedOff) {
  corvantis::testing::ScopedEnv env;
  env.unset("CORVANTIS_DISABLE_FORCE_REMEMBER");
  const std::vector<Message> history = {Message::human("Remember: I use tabs")};
  EXPECT_FALSE(should_force_remember(history, {{"read_file", "", Json::object()}}));
  // With an AI message last there is no human message to decide on.
  EXPECT_FALSE(should_force_remember({Message::ai("Remember: x")}, kWithRemember));
  env.set("CORVANTIS_DISABLE_FORCE_REMEMBER", "yes");
  EXPECT_FALSE(should_force_remember(history, kWithRemember));
}

TEST(ForcedRemember, TheModelCallRequiresTheRememberTool) {
  corvantis::testing::ScopedEnv env;
  env.unset("CORVANTIS_DISABLE_FORCE_REMEMBER");
  auto model = std::make_shared<testing::ScriptedModel>();
  auto store = std::make_shared<InMemoryCheckpointer>();
  CompiledGraph graph(testing::test_deps(model, {std::make_shared<testing::EchoTool>("remember")}, store), std::nullopt,
                      std::nullopt);
  testing::RecordingObserver observer;
  RunRequest request;
  request.thread_id = "t";
  request.input.messages = {Message::human("Remember: I use tabs")};
  request.input.language = "en";
  graph.run(request, observer);
  // The first request is forced to remember even though the input carries a language, so the check
  // runs on the message before the hint is prefixed to it.
  EXPECT_EQ(model->requests().at(0).forced_tool, "remember") << "decided before the language hint is added";
  request.input.messages = {Message::human("what now?")};
  graph.run(request, observer);
  // The same graph and thread with a non-trigger message sends no forced tool, so the choice is
  // remade on every run.
  EXPECT_EQ(model->requests().at(1).forced_tool, std::nullopt);
}

}  // namespace
}  // namespace corvantis::agent
