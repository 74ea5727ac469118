// POST /diagnostics/send and POST /feedback (mounted at /api): both answer a ticket id whether the
// account service took the bundle or message or it was kept on disk.
#include "corvantis/core/text.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"
#include "corvantis/telemetry/diagnostics.h"
#include "corvantis/telemetry/feedback.h"
#include "corvantis/telemetry/routes.h"

namespace corvantis::telemetry {
namespace {

using core::Json;

// Out-of-range values are only recorded on the validator and still returned, so callers must reach
// validator.finish() before using the result. For example, 6000 adds a less_than_equal error with
// le 5000 and is returned unchanged.
long long read_tail_lines(http::BodyReader& body, http::Validator& validator) {
  const long long tail = body.int_or("tail_lines", kDefaultTailLines);
  // The error echoes the value as sent, or the default when the field is absent.
  const Json input = body.json().value("tail_lines", Json(tail));
  if (tail < 0)
    validator.add({"greater_than_equal", Json::array({"body", "tail_lines"}), "Input should be greater than or equal to 0",
                   input, Json{{"ge", 0}}});
  else if (tail > kMaxTailLines)
    validator.add({"less_than_equal", Json::array({"body", "tail_lines"}),
                   "Input should be less than or equal to " + std::to_string(kMaxTailLines), input, Json{{"le", kMaxTailLines}}});
  return tail;
}

std::string read_feedback_message(http::BodyReader& body, http::Validator& validator) {
  std::string message = body.required_string("message");
  // A missing or non-string message skips the length checks, so they never run on whatever
  // required_string returned in that case.
  if (!body.json().contains("message") || !body.json()["message"].is_string()) return message;
  // The limit is compared against utf8_length rather than message.size(), so multi-byte text is
  // not measured in bytes.
  const std::size_t length = core::utf8_length(message);
  if (length < 1)
    validator.add({"string_too_short", Json::array({"body", "message"}), "String should have at least 1 character",
                   message, Json{{"min_length", 1}}});
  else if (length > kMaxFeedbackMessageChars)
    validator.add({"string_too_long", Json::array({"body", "message"}),
                   "String should have at most " + std::to_string(kMaxFeedbackMessageChars) + " characters", message,
                   Json{{"max_length", kMaxFeedbackMessageChars}}});
  return message;
}

// Every field is read before validator.finish(), so send_diagnostics only sees a tail that passed
// the range checks.
http::Response diagnostics_send(const http::Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  const long long tail = read_tail_lines(body, validator);
  const std::optional<std::string> note = body.optional_string("note");
  validator.finish();
  return http::Response::json(send_diagnostics(tail, note).to_json());
}

http::Response feedback_send(const http::Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  FeedbackRequest feedback;
  feedback.message = read_feedback_message(body, validator);
  // An absent flag means no diagnostics bundle is built.
  feedback.include_diagnostics = body.bool_or("include_diagnostics", false);
  feedback.screenshot_b64 = body.optional_string("screenshot_b64");
  feedback.contact_email = body.optional_string("contact_email");
  // A whitespace-only message passes the length check here but is rejected later by send_feedback
  // with 400 "empty_message".
  validator.finish();
  return http::Response::json(send_feedback(feedback).to_json());
}

}  // namespace

// Both handlers are registered relative to the router's mount point.
void register_diagnostics_routes(http::Router& router) {
  router.post("/diagnostics/send", diagnostics_send);
  router.post("/feedback", feedback_send);
}

}  // namespace corvantis::telemetry
