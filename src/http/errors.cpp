/*
 * Builds the exceptions routes throw to answer with a status. HttpError keeps the status, a JSON
 * detail and extra headers, and its exception text is the detail itself when it is a string, else
 * the detail's JSON text. ValidationError fixes the status at 422 and turns its issues into a JSON
 * array as the detail.
 */
#include "corvantis/http/errors.h"

#include "corvantis/core/json.h"

namespace corvantis::http {

namespace {

// The exception text: the detail itself when it is a string, else its JSON form.
std::string describe(const core::Json& detail) {
  return detail.is_string() ? detail.get<std::string>() : core::dump_json(detail);
}

core::Json issues_to_json(const std::vector<ValidationIssue>& issues) {
  core::Json list = core::Json::array();
  for (const auto& issue : issues) {
    core::Json item = {{"type", issue.type}, {"loc", issue.loc}, {"msg", issue.msg}, {"input", issue.input}};
    if (!issue.ctx.is_null()) item["ctx"] = issue.ctx;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

HttpError::HttpError(int status, core::Json detail, Headers headers)
    : std::runtime_error(describe(detail)), status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}

ValidationError::ValidationError(std::vector<ValidationIssue> issues)
    : HttpError(422, issues_to_json(issues)), issues_(std::move(issues)) {}

}  // namespace corvantis::http
