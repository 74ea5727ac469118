// BmadAdapter: streamed project creation and the takeover of an existing code base, the two
// operations that read the tool's output line by line.
#include "bmad_output.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/bmad_adapter.h"

namespace corvantis::framework {

std::optional<core::Json> last_json_line(const std::vector<std::string>& lines, std::string_view openers,
                                         bool objects_only) {
  // Scans from the last line backwards, so the newest matching line wins.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view t = core::trim(*it);
    // Only the first non-blank character is tested against `openers`. Example: with "{[", the line
    // "  [1]" is tried and "ok {}" is skipped.
    if (t.empty() || openers.find(t.front()) == std::string_view::npos) continue;
    core::Json parsed = core::parse_json_or_discarded(t);
    // A line that fails to parse, or a valid array when objects_only is set, is passed over and
    // the search continues upward.
    if (parsed.is_discarded() || (objects_only && !parsed.is_object())) continue;
    return parsed;
  }
  return std::nullopt;
}

void BmadAdapter::create_project_stream(const CreateProjectOptions& options, const CreateStreamSink& sink,
                                        std::stop_token stop) {
  std::vector<std::string> args = init_arguments(options);
  // --json is added here and not in init_arguments, because create_project gets it from run_json.
  args.push_back("--json");
  core::ProcessOptions process_options;
  process_options.argv = invocation_.command_line(args);
  // These variables ask the tool for plain, non-interactive output, so the logged lines carry no
  // colour codes.
  process_options.env = BmadInvocation::environment_with({{"CI", "1"}, {"FORCE_COLOR", "0"}, {"NO_COLOR", "1"}});
  // With stderr merged, the tool's error messages appear in the same line stream as its log and
  // JSON.
  process_options.merge_stderr = true;

  // The sink can refuse even the first log line; then nothing is started.
  if (!sink("log", "starting: " + shell_join(process_options.argv)) || stop.stop_requested()) return;
  core::Process child;
  if (!child.start(process_options)) throw BmadStartError(child.error());
  // Registered after a successful start, so a stop request kills a running child and unblocks
  // read_line. The callback is removed when kill_on_stop leaves scope.
  std::stop_callback kill_on_stop(stop, [&child] { child.kill(); });

  std::vector<std::string> lines;
  while (auto raw = child.read_line()) {
    if (stop.stop_requested()) break;
    std::string line = core::utf8_replace(*raw);
    // Empty lines are neither logged nor kept for the final JSON search.
    if (line.empty()) continue;
    lines.push_back(line);
    // A false return from the sink means the receiver is gone. The child is killed and reaped, and
    // no "done" event is sent.
    if (!sink("log", line)) {
      child.kill();
      child.wait();
      return;
    }
  }
  core::ProcessResult result = child.wait();
  // After a stop, the caller gets no "done" event, even though the child has been waited for.
  if (stop.stop_requested()) return;
  // A signal is reported as its negative number. Example: SIGKILL (9) gives code -9 and an error
  // event.
  sink("done", init_done_event(lines, result.signal != 0 ? -result.signal : result.exit_code));
}

core::Json init_done_event(const std::vector<std::string>& lines, int exit_code) {
  const std::string log = core::join(lines, "\n");
  if (exit_code != 0) return core::Json{{"error", "bmad init exited with code " + std::to_string(exit_code)}, {"log", log}};
  // Openers "{[" without objects_only accept an array too, so `project` may be a list; when no
  // line parses, it is null.
  auto project = last_json_line(lines, "{[", false);
  return core::Json{{"project", project ? *project : core::Json(nullptr)}, {"log", log}};
}

core::Json BmadAdapter::takeover_project(const TakeoverOptions& o) {
  std::vector<std::string> args{"takeover"};
  // The path is positional and optional; an empty path is left out rather than checked.
  if (o.path && !o.path->empty()) args.push_back(checked_value("path", *o.path));
  add_option(args, "--repo", checked_value("repository", o.repo));
  args.push_back("-n");
  args.push_back(checked_value("name", o.name));
  add_option(args, "-c", checked_value("client", o.client));
  add_option(args, "-p", checked_value("preset", o.preset));
  // The tier becomes text first, so 0 and absent are both omitted, matching add_tier in create.
  if (o.tier && *o.tier != 0) add_option(args, "-t", std::to_string(*o.tier));
  args.push_back("--json");

  return takeover_output(invocation_.run_plain(args));
}

core::Json takeover_output(const BmadRunResult& result) {
  const std::string out(core::trim(result.out));
  const std::string err(core::trim(result.err));
  if (result.exit_code == 0) {
    if (out.empty()) return nullptr;
    core::Json parsed = core::parse_json_or_discarded(out);
    return parsed.is_discarded() ? core::Json{{"raw", out}} : parsed;
  }

  std::string message;
  core::Json details = core::Json::object();
  // Only the last line of standard output that parses as a JSON object counts as the failure
  // report.
  if (auto failure = last_json_line(core::split(out, '\n'), "{", true)) {
    for (const char* key : {"code", "hint", "stderr"})
      if (auto value = optional_text(*failure, key).value_or(""); !value.empty()) details[key] = (*failure)[key];
    message = optional_text(*failure, "error").value_or("");
    if (message.empty()) message = err;
  } else {
    // Without a JSON failure line, standard error is preferred and standard output is the
    // fallback; "takeover failed" covers the case where both are empty.
    message = !err.empty() ? err : out;
  }
  if (message.empty()) message = "takeover failed";
  throw FrameworkError("bmad takeover failed: " + message, result.exit_code, details);
}

}  // namespace corvantis::framework
