/*
 * Assembles the result record of an execution and its JSON form. make_execution_record fills every
 * field except oneshot and stamps the local time, and execution_error is its fixed failure form.
 */
#include "corvantis/terminal/execution_result.h"

#include "corvantis/core/time.h"

namespace corvantis::terminal {

core::Json CommandExecutionResponse::to_json() const {
  // Optionals map to null, so the error and oneshot keys always appear.
  return core::Json{{"command", command},
                    {"output", output},
                    {"exit_code", exit_code},
                    {"execution_time_ms", execution_time_ms},
                    {"cwd", cwd},
                    {"session_id", session_id},
                    {"timestamp", timestamp},
                    {"status", status},
                    {"error", error ? core::Json(*error) : core::Json(nullptr)},
                    {"oneshot", oneshot ? core::Json(*oneshot) : core::Json(nullptr)}};
}

CommandExecutionResponse make_execution_record(std::string command, std::string session_id, std::string cwd,
                                               std::string status, std::string output, int exit_code,
                                               std::int64_t execution_time_ms, std::optional<std::string> error) {
  CommandExecutionResponse record;
  record.command = std::move(command);
  record.output = std::move(output);
  record.exit_code = exit_code;
  record.execution_time_ms = execution_time_ms;
  record.cwd = std::move(cwd);
  record.session_id = std::move(session_id);
  // Stamped when the record is built, not when the command started.
  record.timestamp = core::iso_local(core::now());
  record.status = std::move(status);
  record.error = std::move(error);
  // oneshot stays unset here, so it serialises as null unless a caller sets it.
  return record;
}

CommandExecutionResponse execution_error(std::string command, std::string session_id, std::string cwd, std::string error) {
  return make_execution_record(std::move(command), std::move(session_id), std::move(cwd), "error", "", -1, 0, std::move(error));
}

}  // namespace corvantis::terminal
