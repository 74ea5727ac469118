/*
 * Tests the ask_user tool: invoking it pauses with a question payload through the context's
 * interrupt callback and turns whatever is returned into reply text with ask_user_reply; a missing
 * question fails before any pause.
 */
#include "corvantis/agent/tools/ask_user.h"

#include <gtest/gtest.h>

namespace corvantis::agent {
namespace {

using core::Json;

TEST(AskUser, RaisesAQuestionPauseAndReturnsTheReply) {
  auto tool = make_ask_user_tool();
  EXPECT_EQ(tool->definition().name, "ask_user");
  Json raised;
  ToolContext ctx;
  ctx.interrupt = [&](const Json& value) {
    raised = value;
    // Returning at once stands in for the resumed run, and the number 42 comes back as the text
    // "42".
    return Json{{"text", 42}};
  };
  Json result = tool->invoke(Json{{"question", "Which DB?"}}, ctx);
  EXPECT_EQ(raised, (Json{{"kind", "question"}, {"question", "Which DB?"}, {"placeholder", nullptr}}));
  EXPECT_EQ(result, "42");
}

TEST(AskUser, ReplyTable) {
  struct Case {
    Json resume;
    std::string reply;
  };
  const Case cases[] = {
      {Json("Postgres"), "Postgres"},
      {Json{{"text", "SQLite"}}, "SQLite"},
      {Json{{"text", 42}}, "42"},
      {Json{{"answer", "x"}}, "{\"answer\":\"x\"}"},
      {Json(true), "true"},
  };
  // Text values and a text field are returned as they are; any other object or value becomes its
  // compact JSON.
  for (const Case& c : cases) EXPECT_EQ(ask_user_reply(c.resume), c.reply) << c.resume.dump();
}

TEST(AskUser, MissingQuestionIsAnExpectedFailure) {
  ToolContext ctx;
  // Throwing here makes any pause turn into an exception instead of the expected error value.
  ctx.interrupt = [](const Json&) -> Json { throw std::logic_error("must not pause"); };
  EXPECT_EQ(make_ask_user_tool()->invoke(Json::object(), ctx), (Json{{"error", "question must be a string"}}));
}

}  // namespace
}  // namespace corvantis::agent
