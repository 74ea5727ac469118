// What the framework tool prints: the first byte names the command, the rest is its output, read by
// the adapter's own readers (the --json output rule, project rows, status documents, catalogs,
// provisioning, checks, state-change results, takeover, and the lines of a streamed init).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/framework_error.h"
#include "corvantis/framework/phase_table.h"
#include "corvantis/framework/project_row.h"
#include "framework/bmad_output.h"
#include "fuzz_support.h"

namespace {

using namespace corvantis;
using namespace corvantis::framework;
using core::Json;

// A key counts as present when it exists and is not JSON null, so an empty string or a number
// passes as well.
bool has_text(const Json& row, const char* key) { return row.contains(key) && !row[key].is_null(); }

// A project as the routes answer it: the required keys were in the row, and the record renders.
void check_project(const Project& project, const Json& row) {
  // Reaching here means parsing produced a Project, so the row must have carried all three
  // required keys.
  fuzz::require(has_text(row, "slug") && has_text(row, "name") && has_text(row, "local_path"),
                "a project comes from a row with slug, name and local_path");
  fuzz::require(!project.mcps || project.mcps->is_array(), "mcps is a list when present");
  // A missing or null project_context must come back as "greenfield".
  if (!has_text(row, "project_context")) fuzz::require(project.project_context == "greenfield", "the context defaults to greenfield");
  const Json answer = to_json(project);
  // The rendered object must have exactly 12 keys, with the slug unchanged from the record.
  fuzz::require(answer.size() == 12 && answer["slug"] == project.slug, "the project renders with every field");
  (void)core::dump_json(answer);
}

void read_projects(const Json& output) {
  try {
    // Null output must yield projects without throwing; a ProjectRowError is allowed only for
    // non-null output.
    const std::vector<Project> projects = projects_from_output(output);
    // The count check applies only to arrays, where each row must produce exactly one project and
    // no row may be skipped.
    fuzz::require(output.is_null() || (output.is_array() && projects.size() == output.size()), "one project per row");
    for (std::size_t i = 0; i < projects.size(); ++i) check_project(projects[i], output[i]);
  } catch (const ProjectRowError&) {
    fuzz::require(!output.is_null(), "no output is no projects, not an error");
  }
}

void read_status(const Json& status) {
  // Rows are searched for only in the status document; when none is found, the project checks are
  // skipped.
  const std::optional<Json> row = find_project_row(status);
  if (row) {
    fuzz::require(row->is_object(), "a project row is an object");
    try {
      check_project(parse_project_row(*row), *row);
    } catch (const ProjectRowError&) {
      // An internal error: the tool printed a row without its required keys.
    }
  }
  // The lookup of "demo" either returns the local_path of the row that was found or fails with
  // exactly this message, so success without a row is a finding.
  try {
    const std::string root = project_root_from_status(status, "demo");
    fuzz::require(row && (*row)["local_path"] == root, "the root is the row's local_path");
  } catch (const FrameworkError& e) {
    fuzz::require(std::string(e.what()) == "no project 'demo'", "an unknown project is refused by name");
  }
  // Each gate must be a four-key object whose phase is a string that is_gate_phase accepts.
  for (const Json& gate : gates_from_status(status)) {
    fuzz::require(gate.size() == 4 && gate["phase"].is_string() && is_gate_phase(gate["phase"].get<std::string>()),
                  "a gate is a gated phase");
  }
}

void read_catalogs(const Json& output) {
  for (const Preset& preset : presets_from_output(output)) (void)core::dump_json(to_json(preset));
  for (const MCP& mcp : mcps_from_output(output)) (void)core::dump_json(to_json(mcp));
  // Only object items of an array are counted, so non-array output must give zero findings and [1,
  // {}] must give one.
  std::size_t objects = 0;
  if (output.is_array())
    for (const Json& item : output) objects += item.is_object() ? 1 : 0;
  fuzz::require(doctor_from_output(output).size() == objects, "one finding per object of a list");
}

void read_provision(const Json& output) {
  try {
    // A provisioning result must exist for every object and for nothing else, so the two requires
    // together make object-ness the only rule.
    const ProvisionResult result = provision_from_output(output, "default-preset");
    fuzz::require(output.is_object(), "only an object is a provisioning result");
    // The requested "default-preset" stands whenever the tool's preset is absent or null.
    if (!output.contains("preset") || output["preset"].is_null())
      fuzz::require(result.preset == "default-preset", "the requested preset stands when the tool names none");
    (void)core::dump_json(to_json(result));
  } catch (const FrameworkError&) {
    fuzz::require(!output.is_object(), "an object is always a provisioning result");
  }
}

void read_state_change(const Json& output) {
  const Json acknowledgement{{"ok", true}};
  try {
    // An object is returned as it stands; anything else, including null, is replaced by {"ok":
    // true}.
    const Json result = checked_result(output, acknowledgement);
    fuzz::require(output.is_object() ? result == output : result == acknowledgement, "the result or the acknowledgement");
  } catch (const FrameworkError&) {
    // Only an object that has an "error" key may throw.
    fuzz::require(output.is_object() && output.contains("error"), "only an error field fails a state change");
  }
}

// The input after the command byte: the exit code, then standard output and standard error
// separated by the first NUL byte.
void read_takeover(std::string_view input) {
  if (input.empty()) return;
  BmadRunResult run;
  // The first byte is read as signed, so 0xFF gives exit code -1 and 0x00 gives a clean exit.
  run.exit_code = static_cast<std::int8_t>(input.front());
  input.remove_prefix(1);
  const std::size_t nul = input.find('\0');
  run.out = core::utf8_replace(input.substr(0, nul));
  // Without a NUL, substr(0, npos) hands the whole remainder to standard output and standard error
  // stays empty.
  run.err = nul == std::string_view::npos ? "" : core::utf8_replace(input.substr(nul + 1));
  try {
    const Json answer = takeover_output(run);
    fuzz::require(run.exit_code == 0, "only a clean exit adopts the project");
    (void)core::dump_json(answer);
  } catch (const FrameworkError& e) {
    fuzz::require(run.exit_code != 0, "a clean exit is never a failure");
    // The error must carry the same exit code, including negative ones.
    fuzz::require(e.returncode() == run.exit_code, "the failure carries the exit code");
    fuzz::require(std::string(e.what()).starts_with("bmad takeover failed: "), "the failure says what failed");
    // Detail keys other than code, hint and stderr are findings.
    if (e.details()) {
      for (const auto& [key, value] : e.details()->items())
        fuzz::require(key == "code" || key == "hint" || key == "stderr", "only code, hint and stderr are forwarded");
    }
  }
}

// The input after the command byte: the exit code, then the output as read_line() hands it over,
// one line per "\n"; the lines are kept as create_project_stream keeps them (decoded, blank ones
// dropped).
void read_init_stream(std::string_view input) {
  if (input.empty()) return;
  const int exit_code = static_cast<std::int8_t>(input.front());
  std::vector<std::string> lines;
  // Lines are split only at "\n" and then decoded, so a line holding only "\r" is not blank and is
  // kept.
  for (const std::string& raw : core::split(input.substr(1), '\n')) {
    std::string line = core::utf8_replace(raw);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  const Json done = init_done_event(lines, exit_code);
  fuzz::require(done["log"] == core::join(lines, "\n"), "the log holds every line");
  // A failed init must report an error and no project, while a clean exit must always carry a
  // project key, which may be null.
  if (exit_code != 0) {
    fuzz::require(done.contains("error") && !done.contains("project"), "a failed init reports its exit code");
  } else {
    fuzz::require(done.contains("project"), "a clean init reports the project (or null)");
    if (!done["project"].is_null())
      fuzz::require(done["project"].is_object() || done["project"].is_array(), "the project is the JSON of a line");
  }
  (void)core::dump_json(done);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte modulo 7 picks the reader; for example, 12 gives 5, the takeover path. Commands
  // 5 and 6 read raw bytes, and 0 to 4 parse the remainder as JSON.
  const std::uint8_t command = data[0] % 7;
  const std::string_view input = fuzz::as_text(data + 1, size - 1);
  if (command == 5) {
    read_takeover(input);
    return 0;
  }
  if (command == 6) {
    read_init_stream(input);
    return 0;
  }
  // The bytes are decoded with utf8_replace before the JSON rule, so invalid UTF-8 still reaches
  // the readers.
  const Json output = tool_json_output(core::utf8_replace(input));
  fuzz::require(!output.is_discarded(), "the output is always some JSON");
  // Input that trims to nothing must parse as null, which the readers treat as no output.
  if (core::trim(input).empty()) fuzz::require(output.is_null(), "blank output is null");
  switch (command) {
    case 0: read_projects(output); break;
    case 1: read_status(output); break;
    case 2: read_catalogs(output); break;
    case 3: read_provision(output); break;
    // Only command 4 reaches the default branch, because 5 and 6 return earlier.
    default: read_state_change(output); break;
  }
  return 0;
}
