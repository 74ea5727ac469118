/*
 * Builds the shell tool set and the argument reading its tools share. One ShellToolsShared,
 * holding the options and the log directory, is handed to run_shell, read_log and interrupt_shell,
 * while tail_job and stop_job go through shell_jobs() alone. Each invoke reads its arguments with
 * the shell_*_arg helpers, which give either a value or a "<name> must be ..." text, and returns
 * that text as {"error": ...} before acting.
 */
#include "corvantis/agent/tools/shell_tools.h"

#include <climits>

#include "corvantis/terminal/pty_manager.h"
#include "shell_run.h"

namespace corvantis::agent {

using core::Json;

// logs is built from the given project root; a missing hook runner is filled in so later code can
// use options.hooks without a null check.
ShellToolsShared::ShellToolsShared(const ShellToolsOptions& given) : options(given), logs(given.project_root) {
  if (!options.hooks) options.hooks = std::make_shared<const HookRunner>(options.project_root);
}

std::optional<std::string> ShellToolsShared::thread_of(const ToolContext& ctx) {
  // An empty thread id is the case outside a graph run and maps to no thread.
  if (ctx.thread_id.empty()) return std::nullopt;
  return ctx.thread_id;
}

std::optional<std::string> ShellToolsShared::bound_session(const std::optional<std::string>& thread) const {
  // Without a bound_session callback no session is ever found, so interrupt_shell reports that
  // none is bound.
  if (!options.bound_session) return std::nullopt;
  return options.bound_session(thread);
}

Json shell_error(const std::string& text) { return Json{{"error", text}}; }

namespace {

// The argument `name`, or nullptr when it is missing or null.
const Json* shell_arg_value(const Json& args, const char* name) {
  auto it = args.find(name);
  // A null argument counts as missing, so an explicit null picks the fallback or fails a required
  // one.
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

ShellArg<std::string> shell_string_arg(const Json& args, const char* name) {
  const Json* value = shell_arg_value(args, name);
  // No fallback exists here, so a missing or null argument is an error like a wrong type.
  if (!value || !value->is_string()) return {{}, std::string(name) + " must be a string"};
  return {value->get<std::string>(), std::nullopt};
}

ShellArg<std::optional<std::string>> shell_optional_string_arg(const Json& args, const char* name) {
  const Json* value = shell_arg_value(args, name);
  // Missing or null gives an empty optional and no error; only a present non-string is refused.
  if (!value) return {};
  if (!value->is_string()) return {{}, std::string(name) + " must be a string"};
  return {value->get<std::string>(), std::nullopt};
}

ShellArg<long long> shell_integer_arg(const Json& args, const char* name, long long fallback) {
  const Json* value = shell_arg_value(args, name);
  if (!value) return {fallback, std::nullopt};
  // Only integer values pass: 2.5 or "2" give "<name> must be an integer".
  if (!value->is_number_integer()) return {{}, std::string(name) + " must be an integer"};
  // An unsigned value beyond the signed range is simply huge.
  if (value->is_number_unsigned() && value->get<unsigned long long>() > LLONG_MAX) return {LLONG_MAX, std::nullopt};
  return {value->get<long long>(), std::nullopt};
}

ShellArg<double> shell_number_arg(const Json& args, const char* name, double fallback) {
  const Json* value = shell_arg_value(args, name);
  if (!value) return {fallback, std::nullopt};
  // Integers pass too and are read as doubles.
  if (!value->is_number()) return {{}, std::string(name) + " must be a number"};
  return {value->get<double>(), std::nullopt};
}

ShellArg<bool> shell_boolean_arg(const Json& args, const char* name, bool fallback) {
  const Json* value = shell_arg_value(args, name);
  if (!value) return {fallback, std::nullopt};
  if (!value->is_boolean()) return {{}, std::string(name) + " must be a boolean"};
  return {value->get<bool>(), std::nullopt};
}

Json shell_schema(Json properties, std::initializer_list<const char*> required) {
  Json names = Json::array();
  // The required names keep the order given; an empty list gives "required": [].
  for (const char* name : required) names.push_back(name);
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

namespace {

class TailJobTool final : public Tool {
 public:
  ToolDefinition definition() const override {
    return ToolDefinition{
        "tail_job",
        "Return the last N lines and the current status of a background job started by run_shell with "
        "background=true.",
        shell_schema(Json{{"job_id", Json{{"type", "string"}}},
                          {"lines", Json{{"type", "integer"}, {"default", kJobDefaultTailLines}}}},
                     {"job_id"})};
  }

  Json invoke(const Json& args, ToolContext&) override {
    auto job_id = shell_string_arg(args, "job_id");
    if (job_id.error) return shell_error(*job_id.error);
    // The line count is passed to status unchecked, zero and negative values included.
    auto lines = shell_integer_arg(args, "lines", kJobDefaultTailLines);
    if (lines.error) return shell_error(*lines.error);
    auto status = shell_jobs().status(job_id.value, lines.value);
    if (!status) return shell_error("unknown job: " + job_id.value);
    // exit_code is null whenever the status carries none.
    return Json{{"job_id", job_id.value},
                {"alive", status->alive},
                {"exit_code", status->exit_code ? Json(*status->exit_code) : Json(nullptr)},
                {"tail", std::move(status->tail)},
                {"total_lines", status->total_lines},
                {"log_path", std::move(status->log_path)}};
  }
};

class StopJobTool final : public Tool {
 public:
  ToolDefinition definition() const override {
    return ToolDefinition{"stop_job", "Terminate a background shell job.",
                          shell_schema(Json{{"job_id", Json{{"type", "string"}}}}, {"job_id"})};
  }

  Json invoke(const Json& args, ToolContext&) override {
    auto job_id = shell_string_arg(args, "job_id");
    if (job_id.error) return shell_error(*job_id.error);
    // The outer optional tells whether the job is known; the inner one, when empty, makes
    // exit_code null.
    auto exit_code = shell_jobs().stop(job_id.value);
    if (!exit_code) return shell_error("unknown job: " + job_id.value);
    return Json{{"job_id", job_id.value},
                {"exit_code", *exit_code ? Json(**exit_code) : Json(nullptr)},
                {"message", "stopped"}};
  }
};

class ReadLogTool final : public SharedShellTool {
 public:
  using SharedShellTool::SharedShellTool;

  ToolDefinition definition() const override {
    return ToolDefinition{
        "read_log",
        "Read a log file written by run_shell (its log_path), optionally keeping only the lines that contain "
        "grep as a plain substring, cut to the last `tail` lines.",
        shell_schema(Json{{"path", Json{{"type", "string"}}},
                          {"grep", Json{{"type", "string"}}},
                          {"tail", Json{{"type", "integer"}, {"default", kReadLogDefaultTail}}}},
                     {"path"})};
  }

  Json invoke(const Json& args, ToolContext&) override {
    auto path = shell_string_arg(args, "path");
    if (path.error) return shell_error(*path.error);
    auto grep = shell_optional_string_arg(args, "grep");
    if (grep.error) return shell_error(*grep.error);
    auto tail = shell_integer_arg(args, "tail", kReadLogDefaultTail);
    if (tail.error) return shell_error(*tail.error);
    // read_log_file gets the log directory's canonical path with the caller's path; any error it
    // reports becomes {"error": ...}, and the answer echoes the path as given.
    LogRead read = read_log_file(shared_->logs.canonical(), path.value, grep.value, tail.value);
    if (read.error) return shell_error(*read.error);
    return Json{{"path", path.value},
                {"total_lines", read.total_lines},
                {"tail", std::move(read.tail)},
                {"truncated", read.truncated}};
  }
};

class InterruptShellTool final : public SharedShellTool {
 public:
  using SharedShellTool::SharedShellTool;

  ToolDefinition definition() const override {
    return ToolDefinition{
        "interrupt_shell",
        "Send Ctrl+C to this chat's terminal. Use it when a previous run_shell is stuck in a pager, a REPL or a "
        "long process that ignored its timeout, so that the next commands reach the shell again.",
        shell_schema(Json::object(), {})};
  }

  // Three checks in order, the pty manager, a session bound to this call's thread, then the send
  // itself; each failure answers {"sent": false, "reason": ...} rather than an error.
  Json invoke(const Json&, ToolContext& ctx) override {
    if (!shared_->options.pty) return not_sent("no pty_manager available");
    auto session = shared_->bound_session(ShellToolsShared::thread_of(ctx));
    if (!session) return not_sent("no PTY session bound to this thread");
    if (!shared_->options.pty->send_interrupt(*session)) return not_sent("session not found or inactive");
    return Json{{"sent", true}, {"session_id", *session}};
  }

 private:
  static Json not_sent(const char* reason) { return Json{{"sent", false}, {"reason", reason}}; }
};

}  // namespace

ToolSet make_shell_tools(const ShellToolsOptions& options) {
  // The one shared instance serves all three tools that take it, so they see the same options and
  // hook runner.
  auto shared = std::make_shared<const ShellToolsShared>(options);
  return ToolSet{make_run_shell_tool(shared), std::make_shared<TailJobTool>(), std::make_shared<StopJobTool>(),
                 std::make_shared<ReadLogTool>(shared), std::make_shared<InterruptShellTool>(shared)};
}

}  // namespace corvantis::agent
