/*
 * Implements run_shell: it reads and checks the arguments, runs the pre_shell hooks, asks for
 * approval, creates a log file, then runs the command one of three ways. A background request
 * hands the command and the log to the shared job registry and returns a job id at once. Otherwise
 * the command runs in the chat's bound terminal through the PTY manager when both exist, and falls
 * back to a child process when that session turns out gone. Both foreground paths return the same
 * JSON shape from completed_result, with a tail, a line count, the log path and a time-out flag.
 */
#include "shell_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stop_token>

#include "corvantis/core/text.h"
#include "corvantis/terminal/pty_manager.h"
#include "shell_process.h"
#include "shell_text.h"

namespace corvantis::agent {

using core::Json;

namespace {

using Clock = std::chrono::steady_clock;

// Longer time limits are taken as this (about eleven days), so deadlines stay within the clock's range.
constexpr double kShellLongestTimeout = 1'000'000;

// Terminal execution errors that mean the command never reached a shell, so running it as a child
// process instead cannot run it twice.
constexpr const char* kSessionGoneErrors[] = {"Session not found", "Session not active or process not alive"};

constexpr const char* kRunShellDescription =
    "Propose a shell command, get the user's approval, run it in this chat's terminal and return the captured "
    "output, so that your reply rests on the real output. The user may accept, edit or deny the command in an "
    "approval card; the edited form is what runs (with auto-approve on there is no card). Without a terminal "
    "bound to the chat the command runs as a plain child process. timeout_s kills the command after that many "
    "seconds; tail_lines sets how many trailing lines the tail field holds (the whole output is in the file at "
    "log_path, readable with read_log); background=true returns at once with a job_id, outside the terminal "
    "(follow it with tail_job, end it with stop_job).";

// Rounded to hundredths: 1.2345 s becomes 1.23.
double seconds_since(Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return std::round(seconds * 100.0) / 100.0;
}

// Streams one output line to the turn's observer; a failing observer never fails the command.
void emit_log(ToolContext& ctx, const std::string& text) {
  if (!ctx.emit) return;
  try {
    ctx.emit(Json{{"kind", "tool_log"}, {"tool", "run_shell"}, {"tool_id", ctx.tool_call_id}, {"text", text}});
  } catch (...) {
  }
}

struct RunRequest {
  std::string command;
  double timeout_s = kShellDefaultTimeout;
  long long tail_lines = kShellDefaultTailLines;
  bool background = false;
};

// A negative tail_lines counts as 0 for `truncated`, so any output marks the result truncated.
Json completed_result(const RunRequest& run, int exit_code, double duration_s, const LineWindow& lines,
                      const std::string& log_path, bool timed_out) {
  return Json{{"command", run.command},
              {"exit_code", exit_code},
              {"duration_s", duration_s},
              {"tail", lines.tail(run.tail_lines)},
              {"log_path", log_path},
              {"total_lines", lines.total()},
              {"truncated", lines.total() > static_cast<std::uint64_t>(std::max(run.tail_lines, 0LL))},
              {"timed_out", timed_out}};
}

class RunShellTool final : public SharedShellTool {
 public:
  using SharedShellTool::SharedShellTool;

  ToolDefinition definition() const override {
    // Only `command` is required; the defaults shown match RunRequest's.
    return ToolDefinition{"run_shell", kRunShellDescription,
                          shell_schema(Json{{"command", Json{{"type", "string"}}},
                                            {"timeout_s", Json{{"type", "number"}, {"default", kShellDefaultTimeout}}},
                                            {"tail_lines", Json{{"type", "integer"}, {"default", kShellDefaultTailLines}}},
                                            {"background", Json{{"type", "boolean"}, {"default", false}}}},
                                       {"command"})};
  }

  Json invoke(const Json& args, ToolContext& ctx) override {
    RunRequest run;
    // Bad arguments come back as a tool error result, not an exception.
    if (auto error = read_request(args, run)) return shell_error(*error);
    // The hooks run before approval, so a blocked command is never put to the user.
    if (auto blocked = refused_by_hooks(run.command)) return *blocked;
    const auto thread = ShellToolsShared::thread_of(ctx);
    const auto session = shared_->bound_session(thread);
    if (shared_->options.approve) {
      ShellGateOutcome outcome = shared_->options.approve(ctx, run.command);
      // An outcome without a command is a denial and is returned as it is.
      if (!outcome.command) return outcome.denial;
      // The user's edit is a new command: it passes the hooks like the proposed one.
      if (*outcome.command != run.command) {
        run.command = *outcome.command;
        if (auto blocked = refused_by_hooks(run.command)) return *blocked;
      }
    }
    // Checked after approval, which may have waited on the user.
    if (ctx.stop.stop_requested()) return shell_error("the turn was stopped before the command ran");

    ShellLogFile log;
    try {
      // Only a refused directory becomes a tool error; other failures to create the log propagate.
      log = shared_->logs.create_file();
    } catch (const LogDirRefused& e) {
      return shell_error(e.what());
    }
    const std::filesystem::path cwd = shell_working_directory(shared_->options.project_root);
    if (run.background) {
      // Copied before the log is moved into the job.
      const std::string log_path = log.path();
      // A background job gets no time limit and never uses the terminal.
      const std::string job_id = shell_jobs().start(run.command, cwd, std::move(log));
      return Json{{"job_id", job_id},
                  {"status", "started"},
                  {"log_path", log_path},
                  {"message", "Background job " + job_id + " started. Use tail_job(job_id) to read output."}};
    }
    // When run_in_terminal yields nullopt, the child process runs with the same, still open log
    // file.
    if (shared_->options.pty && session) {
      if (auto result = run_in_terminal(run, *session, thread, log, ctx)) return *result;
    }
    return run_child(run, cwd, log, ctx);
  }

 private:
  // Fills `run` and returns nullopt, or returns the first error message found.
  static std::optional<std::string> read_request(const Json& args, RunRequest& run) {
    auto command = shell_string_arg(args, "command");
    if (command.error) return command.error;
    if (is_blank(command.value)) return "command must not be empty";
    auto timeout = shell_number_arg(args, "timeout_s", kShellDefaultTimeout);
    if (timeout.error) return timeout.error;
    // Zero is allowed; run_child turns it into a 1 ms limit.
    if (timeout.value < 0) return "timeout_s must not be negative";
    auto tail_lines = shell_integer_arg(args, "tail_lines", kShellDefaultTailLines);
    if (tail_lines.error) return tail_lines.error;
    auto background = shell_boolean_arg(args, "background", false);
    if (background.error) return background.error;
    // Longer limits are cut to kShellLongestTimeout.
    run = RunRequest{std::move(command.value), std::min(timeout.value, kShellLongestTimeout), tail_lines.value,
                     background.value};
    return std::nullopt;
  }

  std::optional<Json> refused_by_hooks(const std::string& command) const {
    HookDecision decision = shared_->options.hooks->run("pre_shell", Json{{"command", command}});
    if (decision.allowed) return std::nullopt;
    return blocked_result(decision, "pre_shell", "command", command);
  }

  // The command in the thread's terminal, through the manager's synchronous execution, on this (worker)
  // thread. nullopt when the session is gone and the command must run as a child process instead.
  std::optional<Json> run_in_terminal(const RunRequest& run, const std::string& session,
                                      const std::optional<std::string>& thread, ShellLogFile& log,
                                      ToolContext& ctx) const {
    terminal::PTYManager& pty = *shared_->options.pty;
    const auto started = Clock::now();
    terminal::CommandExecutionResponse execution;
    try {
      // The turn's stop ends the execution at once, with a Ctrl+C to the command.
      execution = pty.execute_command_sync(session, run.command, static_cast<long long>(run.timeout_s), ctx.stop);
    } catch (const std::exception& e) {
      // Any exception from the execution falls back to a child process.
      emit_log(ctx, std::string("[pty exec failed, falling back: ") + e.what() + "]");
      return std::nullopt;
    }
    const double duration = seconds_since(started);
    const std::string error = execution.error.value_or("");
    // Only the listed errors fall back; any other error is reported in the result.
    if (execution.status == "error" && std::ranges::find(kSessionGoneErrors, error) != std::end(kSessionGoneErrors)) {
      emit_log(ctx, "[pty exec failed, falling back: " + error + "]");
      return std::nullopt;
    }

    // `lines` is sized by tail_lines for the result; `recent` keeps just the last
    // kTerminalLogEventLines lines for chat events.
    LineWindow lines = tail_window(run.tail_lines);
    LineWindow recent(kTerminalLogEventLines, kShellWindowBytes);
    // On an error the output is ignored and the log stays empty.
    if (execution.status != "error") {
      const std::string output = clean_terminal_output(execution.output);
      // The cleaned output goes to the log in one write, ending with a line feed.
      if (!output.empty()) log.write(output + "\n");
      LineSplitter splitter(kShellLineLimit, [&](std::string_view line) {
        // Blank lines stay in the log but are left out of the tail and the line count.
        if (is_blank(line)) return;
        lines.push(std::string(line));
        recent.push(std::string(line));
      });
      splitter.feed(output);
      splitter.finish();
    }
    // Closed before the result is built, so the file is complete when its path is returned.
    log.close();
    // The user saw the output live in the terminal; the chat gets its end once it is over.
    for (const std::string& line : recent.lines()) emit_log(ctx, line);

    // The exit code is taken as the manager reports it, even on a time-out.
    Json result = completed_result(run, execution.exit_code, duration, lines, log.path(), execution.status == "timeout");
    result["pty_session_id"] = session;
    result["thread_id"] = thread ? Json(*thread) : Json(nullptr);
    if (execution.status == "error") result["error"] = error;
    return result;
  }

  // The command as a child process. One deadline covers reading its output and waiting for it, so a
  // command that closes its output and runs on cannot hold the turn; the time-out and the turn's stop
  // kill its whole process group.
  static Json run_child(const RunRequest& run, const std::filesystem::path& cwd, ShellLogFile& log, ToolContext& ctx) {
    const auto started = Clock::now();
    // In milliseconds and at least 1: timeout_s 0 gives 1 ms, 2.5 gives 2500.
    const auto limit = std::chrono::milliseconds(std::max(1LL, std::llround(run.timeout_s * 1000.0)));
    core::Process process;
    if (!process.start(shell_process_options(run.command, cwd, limit))) throw std::runtime_error(process.error());
    // Declared after `process`, so it is deregistered before the process is destroyed; a stop
    // already requested kills at once.
    std::stop_callback on_stop(ctx.stop, [&process] { process.kill(); });
    LineWindow lines = tail_window(run.tail_lines);
    // Each line is logged, streamed and kept, in that order.
    while (auto raw = process.read_line()) {
      std::string line = core::utf8_replace(*raw);
      log.write_line(line);
      emit_log(ctx, line);
      lines.push(std::move(line));
    }
    const core::ProcessResult result = process.wait();
    log.close();
    // A timed-out command reports -1 whatever status it ended with.
    const int exit_code = result.timed_out ? -1 : shell_exit_code(result);
    return completed_result(run, exit_code, seconds_since(started), lines, log.path(), result.timed_out);
  }
};

}  // namespace

std::shared_ptr<Tool> make_run_shell_tool(std::shared_ptr<const ShellToolsShared> shared) {
  return std::make_shared<RunShellTool>(std::move(shared));
}

}  // namespace corvantis::agent
