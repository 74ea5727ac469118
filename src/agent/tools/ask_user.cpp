/*
 * Implements the ask_user tool: it pauses the run with a question and an optional placeholder, and
 * returns the user's reply as text, taken from the "text" field of an object reply or from the
 * reply itself.
 */
#include "corvantis/agent/tools/ask_user.h"

namespace corvantis::agent {

using core::Json;

namespace {

// Non-strings are serialized, so 42 becomes "42" and an object becomes its JSON text.
std::string text_form(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

class AskUserTool final : public Tool {
 public:
  ToolDefinition definition() const override {
    return ToolDefinition{
        "ask_user", "Pause and ask the user a question. Returns the user's text reply.",
        Json{{"type", "object"},
             {"properties",
              Json{{"question", Json{{"type", "string"}, {"description", "The question to show the user."}}},
                   {"placeholder", Json{{"type", "string"}, {"description", "A hint for the reply box."}}}}},
             {"required", Json::array({"question"})}}};
  }

  Json invoke(const Json& args, ToolContext& ctx) override {
    auto question = args.find("question");
    if (question == args.end() || !question->is_string()) return Json{{"error", "question must be a string"}};
    auto placeholder = args.find("placeholder");
    Json pause{{"kind", "question"},
               {"question", *question},
               {"placeholder", placeholder != args.end() && placeholder->is_string() ? *placeholder : Json(nullptr)}};
    return ask_user_reply(ctx.interrupt(pause));
  }
};

}  // namespace

std::string ask_user_reply(const Json& resume_value) {
  if (resume_value.is_object()) {
    auto text = resume_value.find("text");
    // An object without "text" falls through and is serialized whole, e.g. {"a":1} becomes its
    // JSON text.
    if (text != resume_value.end()) return text_form(*text);
  }
  return text_form(resume_value);
}

std::shared_ptr<Tool> make_ask_user_tool() { return std::make_shared<AskUserTool>(); }

}  // namespace corvantis::agent
