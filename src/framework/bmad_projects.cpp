// BmadAdapter: the project operations (listing, status, creation, takeover, classification,
// provisioning, checks, upgrade, deployment records) and the project paths.
#include <filesystem>

#include "bmad_output.h"

#include "corvantis/core/text.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/framework/phase_table.h"
#include "corvantis/framework/project_row.h"

namespace corvantis::framework {
namespace fs = std::filesystem;

namespace {

// An absent tier and tier 0 both leave the flag out, so the tool never receives "-t 0".
void add_tier(std::vector<std::string>& args, const char* flag, const std::optional<long long>& tier) {
  if (!tier || *tier == 0) return;
  args.push_back(flag);
  args.push_back(std::to_string(*tier));
}

void add_list(std::vector<std::string>& args, const char* flag, const std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return;
  // Every name is checked before the flag is added, so one name such as "--all" refuses the whole
  // list. Example: {"git","db"} becomes "--with git,db".
  for (const auto& name : *list) checked_value("MCP name", name);
  args.push_back(flag);
  args.push_back(core::join(*list, ","));
}

}  // namespace

// Delegates so that locating the tool happens once, at construction; the location is fixed for the
// adapter's lifetime.
BmadAdapter::BmadAdapter() : BmadAdapter(locate_bmad(own_executable_dir())) {}

BmadAdapter::BmadAdapter(BmadLocation location) : invocation_(std::move(location)) {}

void BmadAdapter::run_checked(const std::vector<std::string>& arguments, const std::string& fallback,
                              const std::optional<std::string>& stdin_text) const {
  BmadRunResult result = invocation_.run_plain(arguments, stdin_text);
  if (result.exit_code == 0) return;
  const std::string_view err = core::trim(result.err);
  // A blank or whitespace-only standard error is replaced by `fallback`, and the tool's exit code
  // travels with the error.
  throw FrameworkError(err.empty() ? fallback : std::string(err), result.exit_code);
}

std::vector<Project> BmadAdapter::list_projects(const ProjectFilter& filter) {
  std::vector<std::string> args{"projects"};
  if (filter.awaiting_approval) args.push_back("--awaiting-approval");
  // checked_value returns its argument unchanged, so an absent or empty client still reaches
  // add_option, which then omits the flag.
  add_option(args, "--client", checked_value("client", filter.client));
  add_option(args, "--preset", checked_value("preset", filter.preset));
  return projects_from_output(invocation_.run_json(args));
}

std::vector<Project> projects_from_output(const core::Json& rows) {
  std::vector<Project> projects;
  // Null is what run_json gives for blank output, so a tool that prints nothing yields an empty
  // list rather than an error.
  if (rows.is_null()) return projects;
  if (!rows.is_array()) throw ProjectRowError("unexpected projects output: " + core::dump_json(rows));
  // A single row that parse_project_row refuses fails the whole listing; no partial list is
  // returned.
  for (const auto& row : rows) projects.push_back(parse_project_row(row));
  return projects;
}

core::Json BmadAdapter::get_project_status(const std::string& slug) {
  return invocation_.run_json({"status", checked_value("slug", slug)});
}

std::optional<Project> BmadAdapter::get_project(const std::string& slug) {
  core::Json status;
  try {
    status = get_project_status(slug);
  } catch (const FrameworkError&) {
    return std::nullopt;
  }
  // A status that runs but names no project row also gives nullopt instead of throwing.
  auto row = find_project_row(status);
  if (!row) return std::nullopt;
  return parse_project_row(*row);
}

std::vector<std::string> BmadAdapter::init_arguments(const CreateProjectOptions& o) {
  // The path and name are positional and always present; every later option is added only when it
  // has a value, in this fixed order.
  std::vector<std::string> args{"init", checked_value("path", o.path), "-n", checked_value("name", o.name)};
  add_option(args, "-c", checked_value("client", o.client));
  add_tier(args, "-t", o.tier);
  add_option(args, "-p", checked_value("preset", o.preset));
  add_list(args, "--with", o.with_mcps);
  add_list(args, "--without", o.without_mcps);
  add_option(args, "--github", checked_value("repository", o.github_repo));
  // The default is to let the tool initialise git; only an explicit false adds --no-git.
  if (!o.git_init) args.push_back("--no-git");
  if (o.starter) args.push_back("--starter");
  // The description is recorded text that stands after its own flag, so it skips checked_value; a
  // leading '-' is allowed here.
  add_option(args, "--description", o.description);
  return args;
}

Project BmadAdapter::create_project(const CreateProjectOptions& options) {
  return parse_project_row(invocation_.run_json(init_arguments(options)));
}

core::Json BmadAdapter::classify_project(const std::string& slug) {
  return invocation_.run_json({"classify", checked_value("slug", slug)});
}

ProvisionResult BmadAdapter::provision(const std::string& slug, const std::optional<std::string>& preset) {
  std::vector<std::string> args{"provision", checked_value("slug", slug)};
  add_option(args, "-p", checked_value("preset", preset));
  return provision_from_output(invocation_.run_json(args), preset);
}

ProvisionResult provision_from_output(const core::Json& result, const std::optional<std::string>& preset) {
  // Unlike doctor, presets and MCPs, which give an empty list on odd output, provision refuses any
  // non-object result.
  if (!result.is_object()) throw FrameworkError("unexpected provision output: " + core::dump_json(result));
  ProvisionResult p;
  // The preset the tool reports wins; otherwise the requested one is used, and "" when neither
  // exists.
  p.preset = optional_text(result, "preset").value_or(preset.value_or(""));
  p.mcps = text_list(result, "mcps");
  p.skills = text_list(result, "skills");
  p.missing_skills = text_list(result, "missingSkills");
  p.missing_mcps = text_list(result, "missingMcps");
  return p;
}

std::vector<DoctorFinding> BmadAdapter::doctor(const std::string& slug) {
  return doctor_from_output(invocation_.run_json({"doctor", checked_value("slug", slug)}));
}

std::vector<DoctorFinding> doctor_from_output(const core::Json& result) {
  std::vector<DoctorFinding> findings;
  if (!result.is_array()) return findings;
  for (const auto& item : result) {
    if (!item.is_object()) continue;
    // A non-object entry is skipped silently, and an object with no severity defaults to "info".
    findings.push_back({optional_text(item, "severity").value_or("info"), optional_text(item, "message").value_or("")});
  }
  return findings;
}

core::Json BmadAdapter::upgrade(const std::string& slug, const std::optional<std::string>& framework_version) {
  std::vector<std::string> args{"upgrade", checked_value("slug", slug)};
  add_option(args, "--bmad-version", checked_value("framework version", framework_version));
  return invocation_.run_json(args);
}

core::Json BmadAdapter::deploy(const std::string& slug, const DeployOptions& o) {
  // The env check comes before any run; an empty string is refused just as an absent one is.
  if (!non_empty(o.env)) throw FrameworkError("deploy requires env=staging|production");
  std::vector<std::string> args{"deploy", checked_value("slug", slug), "--env", checked_value("env", *o.env)};
  const std::pair<const char*, const std::optional<std::string>*> optional_flags[] = {
      {"--target", &o.target}, {"--url", &o.url}, {"--sha", &o.sha}, {"--status", &o.status}, {"--notes", &o.notes}};
  for (const auto& [flag, value] : optional_flags) {
    // Only absence skips a flag. A present but empty value is still passed, as the flag followed
    // by "".
    if (!*value) continue;
    args.push_back(flag);
    args.push_back(**value);
  }
  BmadRunResult result = invocation_.run_plain(args);
  if (result.exit_code != 0) {
    const std::string_view err = core::trim(result.err);
    // Unlike run_checked, only the message is passed to FrameworkError, not the tool's exit code.
    throw FrameworkError(err.empty() ? "deploy failed" : std::string(err));
  }
  // The tool's output is never read; success is always answered with {"ok": true}.
  return core::Json{{"ok", true}};
}

std::string BmadAdapter::project_root(const std::string& slug) {
  return project_root_from_status(get_project_status(slug), slug);
}

std::string project_root_from_status(const core::Json& status, const std::string& slug) {
  auto row = find_project_row(status);
  // The row must be an object whose local_path is a string. Any other shape reports the project as
  // missing, with the caller's slug in the message.
  if (!row || !row->is_object() || !(*row)["local_path"].is_string())
    throw FrameworkError("no project '" + slug + "'");
  return (*row)["local_path"].get<std::string>();
}

std::string BmadAdapter::artifact_dir(const std::string& slug) {
  // Each path call runs `status` once through project_root; nothing is cached between calls.
  return (fs::path(project_root(slug)) / kArtifactDirRel).string();
}

std::string BmadAdapter::agents_dir(const std::string& slug) {
  return (fs::path(project_root(slug)) / kAgentsDirRel).string();
}

std::vector<PhaseDescriptor> BmadAdapter::list_phases() { return bmad_phase_table(); }

std::string BmadAdapter::phase_artifact_path(const std::string& slug, const std::string& phase) {
  // An unknown phase is refused before the tool runs, so no status lookup happens for it.
  const PhaseDescriptor* descriptor = find_phase(phase);
  if (descriptor == nullptr) throw FrameworkError("unknown phase '" + phase + "'");
  return (fs::path(project_root(slug)) / descriptor->artifact_rel).string();
}

}  // namespace corvantis::framework
