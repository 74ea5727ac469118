// takeover: adopt an existing code base (a directory, or a repository cloned first) without touching
// its source files. Failures carry a machine-readable code and a hint for the user.
#include <filesystem>

#include "catalog.h"
#include "classify.h"
#include "commands.h"
#include "corvantis/core/env.h"
#include "corvantis/core/ids.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"
#include "corvantis/vcs/clone_url.h"
#include "project_state.h"
#include "scaffold.h"

namespace bmad {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAssessmentRel = "_bmad-output/takeover-assessment.md";

[[noreturn]] void fail(const std::string& message, const std::string& code, const std::string& hint,
                       const std::string& stderr_text = "") {
  throw ToolError(message, Json{{"code", code}, {"hint", hint}, {"stderr", stderr_text}});
}

bool is_empty_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && fs::is_empty(path, ec);
}

// A GitHub address gets the stored token (or its own user information) as a header from git's
// environment, never in the argument vector; nothing git or we print shows a credential.
void clone(const std::string& repo, const fs::path& root) {
  const corvantis::vcs::CloneAccess access = corvantis::vcs::clone_access(repo);
  const std::string shown = corvantis::vcs::scrub_secrets(repo, access.secrets);
  corvantis::core::ProcessOptions options;
  // "--" keeps a URL that starts with a dash from being read as an option of git.
  options.argv = {"git", "clone", "--quiet", "--", access.url, root.string()};
  // GIT_TERMINAL_PROMPT=0: never wait for a password nobody can type.
  options.env = corvantis::vcs::git_environment(access, corvantis::core::Env::snapshot_entries());
  options.timeout = std::chrono::minutes(10);
  options.own_group = false;  // killed with us when the backend abandons the run
  progress("cloning " + shown);
  auto result = corvantis::core::run_process(options);
  if (result.started && result.exit_code == 0) return;
  const std::string err = corvantis::vcs::scrub_secrets(
      corvantis::core::trim(result.started ? result.err : result.error), access.secrets);
  const bool auth = err.find("Authentication failed") != std::string::npos ||
                    err.find("could not read Username") != std::string::npos ||
                    err.find("terminal prompts disabled") != std::string::npos ||
                    err.find("Repository not found") != std::string::npos;
  if (auth)
    fail("cannot clone " + shown + ": access denied", "auth_required",
         access.token_used ? "GitHub rejected the stored token. Update it in Connections." : "Set GITHUB_TOKEN in Connections.",
         err);
  fail("cannot clone " + shown, "clone_failed", "Check the repository URL and your network connection.", err);
}

// The directory to adopt, cloning the repository into it first when one is given.
fs::path prepare_root(const std::optional<std::string>& path, const std::optional<std::string>& repo,
                      const std::string& slug) {
  const fs::path root = path ? fs::absolute(*path).lexically_normal() : corvantis::core::home_dir() / slug;
  std::error_code ec;
  if (repo) {
    if (fs::exists(root / ".git", ec)) return root;  // already cloned there
    if (fs::exists(root, ec) && !is_empty_dir(root))
      fail("'" + root.string() + "' is not empty", "path_not_empty", "Choose an empty or new directory for the clone.");
    clone(*repo, root);
    return root;
  }
  if (!fs::is_directory(root, ec))
    fail("no directory '" + root.string() + "'", "path_not_found", "Check the path of the existing project.");
  return root;
}

void takeover(const Context& c) {
  const std::string name(corvantis::core::trim(c.args.value("-n").value_or("")));
  if (name.empty()) throw UsageError("takeover needs a project name (-n NAME)");
  auto path = c.args.optional_positional();
  auto repo = c.args.value("--repo");
  if (repo && repo->empty()) repo.reset();
  if (!path && !repo)
    fail("takeover needs a path or --repo", "missing_source", "Give the path of the existing project or a clone URL.");
  auto preset = c.args.value("-p");
  if (preset && !preset->empty() && *preset != "auto" && !find_preset(*preset))
    fail("unknown preset '" + *preset + "'", "unknown_preset", "Pick one of the presets the tool lists.");
  const auto tier = parse_tier(c.args.value("-t"));

  Registry registry;
  // A clone can take minutes: it happens before the registry is locked for writing.
  const fs::path root = prepare_root(path, repo, registry.unique_slug(name));
  Transaction transaction(registry.db());
  ProjectRecord p;
  p.slug = registry.unique_slug(name);
  const std::string local_path = root.has_filename() ? root.string() : root.parent_path().string();
  if (auto other = registry.find_by_path(local_path))
    fail("'" + local_path + "' is already registered as '" + other->slug + "'", "already_registered",
         "Open the existing project instead.");

  const Json classification = classify_tree(root);
  p.id = corvantis::core::uuid4();
  p.name = name;
  if (auto client = c.args.value("-c"); client && !client->empty()) p.client_name = client;
  p.tier = tier;
  p.project_context = "brownfield";
  p.preset = preset && !preset->empty() && *preset != "auto" ? *preset : classification["detected_preset"].get<std::string>();
  p.bmad_version = kToolVersion;
  p.mcps = find_preset(*p.preset)->default_mcps;
  p.local_path = local_path;
  if (repo) p.github_repo = repo;
  p.created_at = p.updated_at = now_text();

  scaffold_project(root, p, {.takeover = true, .classification = classification});
  registry.insert(p, initial_phases(p.created_at));
  transaction.commit();
  progress("took over '" + local_path + "' as '" + p.slug + "'");
  print_result(c, Json{{"project", project_json(p)}, {"classification", classification}, {"assessment_path", kAssessmentRel}});
}

}  // namespace

std::vector<Command> takeover_commands() {
  return {{{"takeover"},
           {.optional_positional = "PATH", .value_options = {"--repo", "-n", "-c", "-p", "-t"}},
           takeover}};
}

}  // namespace bmad
