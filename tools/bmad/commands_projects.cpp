// projects, status, init, classify and delete.
#include <filesystem>

#include "catalog.h"
#include "classify.h"
#include "commands.h"
#include "corvantis/core/ids.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"
#include "project_state.h"
#include "scaffold.h"

namespace bmad {
namespace fs = std::filesystem;

namespace {

// Filters combine; a project with no client or preset is dropped once that filter is given, since
// an empty optional never equals a string.
void list_projects(const Context& c) {
  Registry registry;
  Json rows = Json::array();
  for (const auto& p : registry.all()) {
    if (auto client = c.args.value("--client"); client && p.client_name != *client) continue;
    if (auto preset = c.args.value("--preset"); preset && p.preset != *preset) continue;
    // The flag is tested first, so phases are read per project only when --awaiting-approval is
    // given.
    if (c.args.flag("--awaiting-approval") && !awaiting_approval(ordered_phases(registry, p))) continue;
    rows.push_back(project_json(p));
  }
  print_result(c, rows);
}

void show_status(const Context& c) {
  Registry registry;
  print_result(c, status_document(registry, require_project(registry, c.args.positional("SLUG"))));
}

// Starts from the preset's defaults, appends each --with name not yet present, then drops every
// --without name; e.g. nodejs-saas with --with playwright --without postgres gives github,
// playwright. An unknown --with name fails, an unknown --without name is ignored, and the preset
// must already be validated since find_preset's result is dereferenced.
std::vector<std::string> project_mcps(const std::optional<std::string>& preset, const Context& c) {
  std::vector<std::string> mcps;
  if (preset) mcps = find_preset(*preset)->default_mcps;
  for (const auto& name : parse_list(c.args.value("--with"))) {
    if (!find_mcp(name)) throw ToolError("unknown MCP '" + name + "'");
    if (std::find(mcps.begin(), mcps.end(), name) == mcps.end()) mcps.push_back(name);
  }
  for (const auto& name : parse_list(c.args.value("--without"))) std::erase(mcps, name);
  return mcps;
}

void init_git(const fs::path& root) {
  std::error_code ec;
  if (fs::exists(root / ".git", ec)) return;
  corvantis::core::ProcessOptions options;
  options.argv = {"git", "init", "-q"};
  options.cwd = root;
  options.timeout = std::chrono::seconds(60);
  options.own_group = false;  // killed with us when the backend abandons the run
  auto result = corvantis::core::run_process(options);
  // A failed git init only prints a warning; the project is still registered.
  if (result.started && result.exit_code == 0)
    progress("initialised a git repository");
  else
    progress("warning: git init failed: " + std::string(corvantis::core::trim(result.started ? result.err : result.error)));
}

// Validates all that needs no registry first, then in one transaction checks the path is
// unclaimed, builds the record, creates and scaffolds the directory, runs git init and inserts the
// record with its initial phases. Empty -p, -c, --github or --description values count as not
// given.
void init_project(const Context& c) {
  const std::string name(corvantis::core::trim(c.args.value("-n").value_or("")));
  if (name.empty()) throw UsageError("init needs a project name (-n NAME)");
  const std::string path = c.args.positional("PATH");
  if (path.empty()) throw UsageError("init needs a project path");
  auto preset = c.args.value("-p");
  if (preset && preset->empty()) preset.reset();
  if (preset && !find_preset(*preset)) throw ToolError("unknown preset '" + *preset + "'");
  ProjectRecord p;
  p.tier = parse_tier(c.args.value("-t"));
  p.mcps = project_mcps(preset, c);
  const fs::path root = fs::absolute(path).lexically_normal();
  std::error_code ec;
  if (fs::exists(root, ec) && !fs::is_directory(root, ec))
    throw ToolError("'" + root.string() + "' exists and is not a directory");
  // A trailing separator leaves an empty filename, e.g. /work/app/, so its parent /work/app is
  // used and both spellings match in find_by_path.
  const std::string local_path = root.has_filename() ? root.string() : root.parent_path().string();

  Registry registry;
  Transaction transaction(registry.db());
  // The duplicate-path check runs inside the transaction, before any file is written.
  if (auto other = registry.find_by_path(local_path))
    throw ToolError("a project is already registered at '" + local_path + "' ('" + other->slug + "')");
  p.id = corvantis::core::uuid4();
  p.slug = registry.unique_slug(name);
  p.name = name;
  if (auto client = c.args.value("-c"); client && !client->empty()) p.client_name = client;
  p.preset = preset;
  p.bmad_version = kToolVersion;
  p.local_path = local_path;
  if (auto repo = c.args.value("--github"); repo && !repo->empty()) p.github_repo = repo;
  if (auto description = c.args.value("--description"); description && !description->empty()) p.description = description;
  p.created_at = p.updated_at = now_text();

  progress("creating project '" + name + "' in " + local_path);
  // Files are created before the registry insert; if scaffolding or the insert throws, what was
  // written stays on disk and no commit happens.
  fs::create_directories(local_path);
  auto written = scaffold_project(local_path, p, {.starter = c.args.flag("--starter")});
  progress("scaffolded " + std::to_string(written.size()) + " files");
  if (!c.args.flag("--no-git")) init_git(local_path);
  registry.insert(p, initial_phases(p.created_at));
  transaction.commit();
  progress("registered project '" + p.slug + "'");
  print_result(c, project_json(p), "created project " + p.slug + " at " + local_path);
}

void classify_project(const Context& c) {
  Registry registry;
  ProjectRecord p = require_project(registry, c.args.positional("SLUG"));
  std::error_code ec;
  if (!fs::is_directory(p.local_path, ec)) throw ToolError("project directory '" + p.local_path + "' does not exist");
  Json result{{"slug", p.slug}};
  const Json classification = classify_tree(p.local_path);
  // Classification keys are merged after slug, and none of them is named slug, so the slug
  // survives.
  for (auto& [key, value] : classification.items()) result[key] = value;
  print_result(c, result);
}

// Purging removes a whole tree, so it needs the tool's own marker for exactly this project.
void check_purgeable(const ProjectRecord& p) {
  const fs::path root(p.local_path);
  std::error_code ec;
  // The filesystem root and the home directory are refused outright; an error from equivalent,
  // e.g. a missing path, leaves dangerous false and the later checks decide.
  const bool dangerous = root == root.root_path() || fs::equivalent(root, corvantis::core::home_dir(), ec);
  if (dangerous || !fs::is_directory(root, ec) || !is_managed(root, p.id))
    throw ToolError("refusing to purge '" + p.local_path + "': not a directory this tool manages");
}

void delete_project(const Context& c) {
  const std::string slug = c.args.positional("SLUG");
  // Without --yes nothing is read or changed.
  if (!c.args.flag("--yes")) throw ToolError("refusing to delete '" + slug + "' without --yes");
  const bool purge = c.args.flag("--purge-files");
  Registry registry;
  Transaction transaction(registry.db());
  auto project = registry.find(slug);
  // An unknown slug is not an error: it prints deleted false and exits 0, so repeating a delete
  // succeeds.
  if (!project) {
    print_result(c, Json{{"deleted", false}, {"slug", slug}, {"name", nullptr}, {"local_path", nullptr},
                         {"deleted_rows", 0}, {"purge", false}});
    return;
  }
  // The purge check runs before the registry removal, so a refused purge leaves the project
  // registered.
  if (purge) check_purgeable(*project);
  const long long rows = registry.remove(project->id);
  transaction.commit();
  // Files are removed only after the commit; a failure here exits 1 even though the registry rows
  // are already gone.
  if (purge) {
    std::error_code ec;
    fs::remove_all(project->local_path, ec);
    if (ec) throw ToolError("project removed from the registry, but its files could not all be removed: " + ec.message());
  }
  print_result(c, Json{{"deleted", true}, {"slug", slug}, {"name", project->name}, {"local_path", project->local_path},
                       {"deleted_rows", rows}, {"purge", purge}});
}

}  // namespace

std::vector<Command> project_commands() {
  return {
      {{"projects"}, {.value_options = {"--client", "--preset"}, .flags = {"--awaiting-approval"}}, list_projects},
      {{"status"}, {.positionals = {"SLUG"}}, show_status},
      {{"init"},
       {.positionals = {"PATH"},
        .value_options = {"-n", "-c", "-t", "-p", "--with", "--without", "--github", "--description"},
        .flags = {"--no-git", "--starter"}},
       init_project},
      {{"classify"}, {.positionals = {"SLUG"}}, classify_project},
      {{"delete"}, {.positionals = {"SLUG"}, .flags = {"--yes", "--purge-files"}}, delete_project},
  };
}

}  // namespace bmad
