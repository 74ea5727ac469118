// Errors a route raises to answer with a status. The server turns HttpError into
// {"detail": <detail>} with its status; any other exception becomes 500 with the exception's text.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvantis/core/json.h"
#include "corvantis/http/headers.h"

namespace corvantis::http {

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, core::Json detail, Headers headers = {});
  HttpError(int status, const std::string& detail, Headers headers = {})
      : HttpError(status, core::Json(detail), std::move(headers)) {}
  HttpError(int status, const char* detail, Headers headers = {})
      : HttpError(status, core::Json(detail), std::move(headers)) {}

  int status() const { return status_; }
  const core::Json& detail() const { return detail_; }
  const Headers& headers() const { return headers_; }

 private:
  int status_;
  core::Json detail_;
  Headers headers_;
};

// One entry of a 422 answer, shaped as the desktop frontend expects:
// {"type": "missing", "loc": ["body", "message"], "msg": "Field required", "input": ...}.
struct ValidationIssue {
  std::string type;
  core::Json loc;     // array of strings and integers
  std::string msg;
  core::Json input;   // the offending input; null when there is none
  core::Json ctx;     // extra detail, e.g. {"error": "..."} for "json_invalid"; left out of the answer when null
};

// 422 with {"detail": [issues...]}.
class ValidationError : public HttpError {
 public:
  explicit ValidationError(std::vector<ValidationIssue> issues);
  const std::vector<ValidationIssue>& issues() const { return issues_; }

 private:
  std::vector<ValidationIssue> issues_;
};

// Called with every exception that the server turns into a 500 (not HttpError), and the request it
// failed ("GET /api/x"); the process sets it to its crash reporter. Must not throw or block. An empty
// function removes it. Thread-safe.
using UnexpectedErrorReporter = std::function<void(const std::exception& error, std::string_view route)>;
void set_unexpected_error_reporter(UnexpectedErrorReporter reporter);

}  // namespace corvantis::http
