// provision, doctor, upgrade and deploy.
#include <filesystem>
#include <set>

#include "catalog.h"
#include "classify.h"
#include "commands.h"
#include "corvantis/core/env.h"
#include "corvantis/core/files.h"
#include "corvantis/framework/phase_table.h"
#include "project_state.h"
#include "scaffold.h"

namespace bmad {
namespace fs = std::filesystem;

namespace {

// The union of every preset's default skills; provision writes skill files only for names in this
// set.
std::set<std::string> known_skills() {
  std::set<std::string> skills;
  for (const auto& preset : presets()) skills.insert(preset.default_skills.begin(), preset.default_skills.end());
  return skills;
}

// MCP servers whose required variables are not all set in the environment.
std::vector<std::string> unconfigured(const std::vector<std::string>& mcps) {
  std::vector<std::string> missing;
  for (const auto& name : mcps) {
    const McpInfo* mcp = find_mcp(name);
    // A name absent from the catalog counts as unconfigured, as does a server with any one
    // required variable unset; each input entry is reported at most once.
    if (!mcp) {
      missing.push_back(name);
      continue;
    }
    for (const auto& var : mcp->required_env_vars)
      if (!corvantis::core::Env::is_set(var)) {
        missing.push_back(name);
        break;
      }
  }
  return missing;
}

// Chooses the preset from -p, else the stored preset, else auto-detection; "auto" in either place
// also means detect. Writes one stub markdown file per known skill, then stores the preset and
// replaces the project's MCP list with the preset's defaults.
void provision(const Context& c) {
  Registry registry;
  Transaction transaction(registry.db());
  ProjectRecord p = require_project(registry, c.args.positional("SLUG"));
  std::string preset_name = c.args.value("-p").value_or("");
  if (preset_name.empty()) preset_name = p.preset.value_or("");
  // E.g. no -p and a stored preset of "auto" classifies the project directory, and a tree whose
  // top-level package.json names next yields nextjs-supabase.
  if (preset_name.empty() || preset_name == "auto")
    preset_name = classify_tree(p.local_path)["detected_preset"].get<std::string>();
  const PresetInfo* preset = find_preset(preset_name);
  if (!preset) throw ToolError("unknown preset '" + preset_name + "'");

  std::vector<std::string> missing_skills;
  const auto catalog = known_skills();
  for (const auto& skill : preset->default_skills) {
    if (!catalog.count(skill)) {
      missing_skills.push_back(skill);
      continue;
    }
    // Skill files are written before the registry update and commit, so a later throw leaves the
    // files on disk without a committed registry change.
    corvantis::core::atomic_write(fs::path(p.local_path) / "_bmad/skills" / (skill + ".md"),
                                  "# Skill: " + skill + "\n\nInstalled by preset " + preset->name + ".\n",
                                  {.mode = 0644, .create_parents = true, .sync = false});
  }
  p.preset = preset->name;
  // Servers added earlier with init --with are replaced here by the preset defaults.
  p.mcps = preset->default_mcps;
  p.updated_at = now_text();
  registry.update(p);
  transaction.commit();
  // missingMcps lists preset servers whose variables are not all set in this process's
  // environment; provision still succeeds with them missing.
  print_result(c, Json{{"preset", preset->name},
                       {"mcps", preset->default_mcps},
                       {"skills", preset->default_skills},
                       {"missingSkills", missing_skills},
                       {"missingMcps", unconfigured(preset->default_mcps)}});
}

// Collects findings of severity error, warning or info and prints them as a JSON array without
// changing anything. A missing project directory is the only error and stops all later checks, and
// an empty result becomes a single info finding.
void doctor(const Context& c) {
  Registry registry;
  ProjectRecord p = require_project(registry, c.args.positional("SLUG"));
  Json findings = Json::array();
  auto add = [&findings](const char* severity, const std::string& message) {
    findings.push_back(Json{{"severity", severity}, {"message", message}});
  };
  const fs::path root(p.local_path);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    add("error", "project directory " + p.local_path + " does not exist");
    print_result(c, findings);
    return;
  }
  if (!fs::is_directory(root / std::string(corvantis::framework::kArtifactDirRel), ec))
    add("warning", "artifact directory _bmad-output is missing");
  for (const auto& rel : missing_personas(root)) add("warning", "persona file " + rel + " is missing");
  if (!is_managed(root, p.id)) add("warning", "project marker _bmad/project.json is missing or belongs to another project");
  if (!fs::exists(root / ".git", ec)) add("info", "the project is not a git repository");
  // p.mcps holds a JSON array of server names, each checked against the current environment.
  for (const auto& name : unconfigured(p.mcps.get<std::vector<std::string>>()))
    add("warning", "MCP server " + name + " lacks its required environment variables");
  if (findings.empty()) add("info", "no problems found");
  print_result(c, findings);
}

// Restores persona files and records the new version, which defaults to kToolVersion; an explicit
// empty --bmad-version is rejected as a usage error (exit 2).
void upgrade(const Context& c) {
  Registry registry;
  Transaction transaction(registry.db());
  ProjectRecord p = require_project(registry, c.args.positional("SLUG"));
  // The old version is read before it is overwritten so it can be reported; a project with none
  // reports null.
  const auto previous = p.bmad_version;
  const std::string version = c.args.value("--bmad-version").value_or(kToolVersion);
  if (version.empty()) throw UsageError("--bmad-version needs a version");
  std::error_code ec;
  // This check precedes restore_personas and registry.update, so a missing directory leaves files
  // and record untouched.
  if (!fs::is_directory(p.local_path, ec)) throw ToolError("project directory '" + p.local_path + "' does not exist");
  const auto restored = restore_personas(p.local_path);
  p.bmad_version = version;
  p.updated_at = now_text();
  registry.update(p);
  transaction.commit();
  print_result(c, Json{{"slug", p.slug},
                       {"previous_version", previous ? Json(*previous) : Json(nullptr)},
                       {"bmad_version", version},
                       {"restored_files", restored}});
}

void deploy(const Context& c) {
  const std::string env = c.args.value("--env").value_or("");
  // Only these two names pass; a missing --env gives the empty string and fails here with exit 1,
  // before the registry is opened.
  if (env != "staging" && env != "production") throw ToolError("deploy requires --env staging|production");
  Registry registry;
  Transaction transaction(registry.db());
  ProjectRecord p = require_project(registry, c.args.positional("SLUG"));
  // Every field but env and created_at is optional and stored as given; "recorded" is only the
  // printed default, the stored status stays empty.
  DeploymentRow d{env, c.args.value("--target"), c.args.value("--url"), c.args.value("--sha"),
                  c.args.value("--status"), c.args.value("--notes"), now_text()};
  registry.add_deployment(p.id, d);
  transaction.commit();
  const std::string status = d.status.value_or("recorded");
  print_result(c, Json{{"ok", true}, {"slug", p.slug}, {"env", env}, {"status", status}, {"created_at", d.created_at}},
               "recorded " + env + " deployment of " + p.slug + " (" + status + ")");
}

}  // namespace

// Options match only as spelled here; provision takes -p alone, so --preset is rejected as an
// unexpected argument.
std::vector<Command> lifecycle_commands() {
  return {
      {{"provision"}, {.positionals = {"SLUG"}, .value_options = {"-p"}}, provision},
      {{"doctor"}, {.positionals = {"SLUG"}}, doctor},
      {{"upgrade"}, {.positionals = {"SLUG"}, .value_options = {"--bmad-version"}}, upgrade},
      {{"deploy"},
       {.positionals = {"SLUG"}, .value_options = {"--env", "--target", "--url", "--sha", "--status", "--notes"}},
       deploy},
  };
}

}  // namespace bmad
