// Small helpers shared by the BmadAdapter operations: building optional arguments and reading the
// loosely typed JSON the tool prints. Internal to the adapter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/framework/bmad_invocation.h"
#include "corvantis/framework/records.h"

namespace corvantis::framework {

inline bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// Appends `flag` and the value when the value is non-empty.
void add_option(std::vector<std::string>& args, const char* flag, const std::optional<std::string>& value);

// A value as text: strings as they are, anything else as compact JSON.
std::string json_text(const core::Json& value);
// object[key] as text; nullopt when missing or null.
std::optional<std::string> optional_text(const core::Json& object, const char* key);
// object[key] as a list of texts; empty when missing, null or not a list.
std::vector<std::string> text_list(const core::Json& object, const char* key);

// The result rule of the tool's state changes: an object with a non-empty `error` fails with
// FrameworkError carrying that text; any other object is the result; anything that is not an object
// is replaced by `acknowledgement`.
core::Json checked_result(core::Json result, core::Json acknowledgement);

// Readers of what the tool prints, one per operation that interprets it (the operations run the tool
// and hand its output here). The output is the tool's to choose, so every reader takes any JSON.

// Standard output of a --json run: null when blank, the parsed JSON, else the trimmed text as a string.
core::Json tool_json_output(std::string_view out);
// `projects`: none for null, one Project per row of a list; ProjectRowError for anything else or a
// row parse_project_row refuses.
std::vector<Project> projects_from_output(const core::Json& rows);
// `provision`: FrameworkError when the result is not an object; `preset` when the tool names none.
ProvisionResult provision_from_output(const core::Json& result, const std::optional<std::string>& preset);
// `doctor`: one finding per object of a list (severity "info" and message "" when absent).
std::vector<DoctorFinding> doctor_from_output(const core::Json& result);
// `presets` and `mcp list`: one record per object of a list.
std::vector<Preset> presets_from_output(const core::Json& result);
std::vector<MCP> mcps_from_output(const core::Json& result);
// The gates of a status document: its gated phases in progress, as {phase, agent, artifact_path, started_at}.
std::vector<core::Json> gates_from_status(const core::Json& status);
// The project root a status document names; FrameworkError "no project '<slug>'" when it names none.
std::string project_root_from_status(const core::Json& status, const std::string& slug);
// The last of `lines` whose trimmed form starts with one of `openers` and parses as JSON (an object,
// with `objects_only`).
std::optional<core::Json> last_json_line(const std::vector<std::string>& lines, std::string_view openers,
                                         bool objects_only);
// The final event of a streamed `init` from the lines it logged: `error` and `log` after a non-zero
// exit code, else `project` (the last line that is JSON, or null) and `log`.
core::Json init_done_event(const std::vector<std::string>& lines, int exit_code);
// `takeover`: on exit 0 the parsed output (null when blank, {"raw": text} when not JSON); otherwise
// throws FrameworkError "bmad takeover failed: <message>" with the exit code and the failure's details.
core::Json takeover_output(const BmadRunResult& result);
// The source-hosting binding: the tool's `provider` (the sidecar's when the tool has none) and the
// sidecar's `config` object (null when it has none). `sidecar` is the text of _bmad-output/vcs.json.
core::Json vcs_binding(core::Json provider, const std::optional<std::string>& sidecar_text);

}  // namespace corvantis::framework
