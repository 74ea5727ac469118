// The adapter against the real stand-in tool, with a temporary home for its registry and secret file.
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "core/scoped_env.h"
#include "corvantis/core/files.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/framework/phase_table.h"
#include "fakes/test_support.h"
#include <gtest/gtest.h>

namespace corvantis::framework {
namespace {

namespace fs = std::filesystem;
using core::Json;
using Args = std::vector<std::string>;

// Runs the real tool from bin/bmad, one level above the test executable's directory. HOME is
// pointed at a temporary directory so the registry and secret file the tool writes land there.
// USERPROFILE is cleared so it cannot be used as the home instead.
class StandInTest : public ::testing::Test {
 protected:
  StandInTest() : adapter_(BmadLocation{tool_path(), std::nullopt}) {
    env_.set("HOME", home_.path().string());
    env_.unset("USERPROFILE");
    // The secret file, never a keyring of the machine running the tests.
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    env_.unset("BMAD_SECRETS_PROVIDER");
  }
  // Forces the path under the temporary home, sets the name and turns repository creation off.
  // Only tests that call create_project directly get a .git directory.
  Project create(const std::string& name, const std::string& dir, CreateProjectOptions options = {}) {
    options.path = (home_.path() / dir).string();
    options.name = name;
    options.git_init = false;
    return adapter_.create_project(options);
  }
  fs::path root(const std::string& dir) const { return home_.path() / dir; }
  static std::string tool_path() { return (own_executable_dir().parent_path() / "bin" / "bmad").string(); }
  // Linear search by phase id. It returns a pointer into status, so status must outlive it, and it
  // returns null when the phase is absent.
  static const Json* phase_row(const Json& status, const std::string& phase) {
    for (const auto& row : status["phases"])
      if (row["phase"] == phase) return &row;
    return nullptr;
  }
  // Returns the FrameworkError message, or "(no error)" when nothing is thrown. Other exception
  // types escape to the test.
  template <typename F>
  static std::string framework_error_text(F&& f) {
    try {
      f();
    } catch (const FrameworkError& e) {
      return e.what();
    }
    return "(no error)";
  }

  testing::TempDir home_;
  testing::ScopedEnv env_;
  BmadAdapter adapter_;
};

TEST_F(StandInTest, CreateScaffoldsTheProjectAndItsPhaseRows) {
  // The name "Shop Front" becomes the slug "shop-front". The preset's MCP list, adjusted by the
  // with and without options, ends as github and playwright.
  Project p = create("Shop Front", "shop", {.client = "Acme", .tier = 2, .preset = "nodejs-saas",
                                             .with_mcps = Args{"playwright"}, .without_mcps = Args{"postgres"},
                                             .github_repo = "acme/shop", .description = "Sell things"});
  EXPECT_EQ(p.slug, "shop-front");
  EXPECT_EQ(p.local_path, root("shop").string());
  EXPECT_EQ(p.client_name, "Acme");
  EXPECT_EQ(p.tier, 2);
  EXPECT_EQ(p.preset, "nodejs-saas");
  EXPECT_EQ(p.mcps, (Json{"github", "playwright"}));
  EXPECT_EQ(p.github_repo, "acme/shop");
  EXPECT_TRUE(p.framework_version);
  EXPECT_TRUE(fs::is_directory(root("shop") / "_bmad-output"));
  // Every phase that has a persona path gets that file scaffolded.
  for (const auto& phase : bmad_phase_table()) {
    if (phase.persona_rel) {
      EXPECT_TRUE(fs::is_regular_file(root("shop") / *phase.persona_rel)) << *phase.persona_rel;
    }
  }
  EXPECT_FALSE(fs::exists(root("shop") / ".git"));

  // A fresh project has ten phase rows in table order; the first is in progress and the rest are
  // pending.
  Json status = adapter_.get_project_status("shop-front");
  ASSERT_EQ(status["phases"].size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(status["phases"][i]["phase"], bmad_phase_table()[i].id);
    EXPECT_EQ(status["phases"][i]["status"], i == 0 ? "in_progress" : "pending");
  }
  EXPECT_EQ(adapter_.get_project("shop-front")->name, "Shop Front");
  EXPECT_FALSE(adapter_.get_project("nope"));
  EXPECT_TRUE(adapter_.list_gates("shop-front").empty());  // the intake brief is not a gate
  EXPECT_EQ(adapter_.project_root("shop-front"), root("shop").string());

  // A second project of the same name gets its own slug; the same directory is refused.
  EXPECT_EQ(create("Shop Front", "shop2").slug, "shop-front-2");
  // Registering a second project in an existing project's directory fails, and an unknown preset
  // is rejected by name.
  EXPECT_NE(framework_error_text([&] { create("Other", "shop"); }).find("already registered"), std::string::npos);
  EXPECT_NE(framework_error_text([&] { create("X", "x", {.preset = "no-such"}); }).find("unknown preset 'no-such'"),
            std::string::npos);
}

TEST_F(StandInTest, GatesFollowPhaseStatusAndApprovalsAreMirrored) {
  create("Gates", "gates");
  // Putting prd in progress with an artifact and an agent opens a gate and stamps started_at. The
  // awaiting-approval filter then counts this project.
  Json row = adapter_.set_phase_status("gates", "prd", {"in_progress", "_bmad-output/prd.md", "_bmad/bmm/agents/pm.md"});
  EXPECT_EQ(row["status"], "in_progress");
  EXPECT_EQ(row["agent"], "_bmad/bmm/agents/pm.md");
  auto gates = adapter_.list_gates("gates");
  ASSERT_EQ(gates.size(), 1u);
  EXPECT_EQ(gates[0]["phase"], "prd");
  EXPECT_EQ(gates[0]["artifact_path"], "_bmad-output/prd.md");
  EXPECT_FALSE(gates[0]["started_at"].is_null());
  EXPECT_EQ(adapter_.list_projects({.awaiting_approval = true}).size(), 1u);

  // The arguments are role, user, notes and artifact. Notes that start with "--" are stored
  // unchanged. The approval is also written to approvals.json in the project's output directory.
  Json approval = adapter_.record_approval("gates", "prd", {"architect", "ann@example.com", "-- fine", "_bmad-output/prd.md"});
  EXPECT_EQ(approval["role"], "architect");
  EXPECT_EQ(approval["notes"], "-- fine");
  Json mirror = Json::parse(core::read_file(root("gates") / "_bmad-output/approvals.json"));
  ASSERT_EQ(mirror["approvals"].size(), 1u);
  EXPECT_EQ(mirror["approvals"][0]["user"], "ann@example.com");
  EXPECT_EQ(mirror["approvals"][0]["phase"], "prd");

  // Completing prd closes the gate and drops the project from the awaiting filter. The phase row
  // takes approved_by from the earlier approval and gets a completed_at.
  adapter_.set_phase_status("gates", "prd", {"completed"});
  EXPECT_TRUE(adapter_.list_gates("gates").empty());
  EXPECT_TRUE(adapter_.list_projects({.awaiting_approval = true}).empty());
  Json status = adapter_.get_project_status("gates");
  EXPECT_EQ((*phase_row(status, "prd"))["approved_by"], "ann@example.com");
  EXPECT_FALSE((*phase_row(status, "prd"))["completed_at"].is_null());

  // A status outside the allowed set, an unknown phase and an unknown role are each refused with a
  // message naming the value.
  EXPECT_NE(framework_error_text([&] { adapter_.set_phase_status("gates", "prd", {"done"}); }).find("invalid status 'done'"),
            std::string::npos);
  EXPECT_NE(framework_error_text([&] { adapter_.record_approval("gates", "qa", {"architect"}); }).find("unknown phase 'qa'"),
            std::string::npos);
  EXPECT_NE(framework_error_text([&] { adapter_.record_approval("gates", "prd", {"boss"}); }).find("invalid role 'boss'"),
            std::string::npos);
}

TEST_F(StandInTest, ArtifactsOfAStandInProject) {
  // After creation, the intake brief is the only artifact, and it holds the description, non-ASCII
  // bytes included.
  create("Docs", "docs", {.description = "Brief text \xc3\xa9"});
  auto artifacts = adapter_.list_artifacts("docs");
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0]["path"], "_bmad-output/intake-brief.md");
  Json text = adapter_.read_artifact("docs", "_bmad-output/intake-brief.md");
  EXPECT_NE(text["content"].get<std::string>().find("Brief text \xc3\xa9"), std::string::npos);
  // A path outside the output directory is refused even though the file exists.
  EXPECT_EQ(framework_error_text([&] { adapter_.read_artifact("docs", "_bmad/bmm/agents/pm.md"); }),
            "path outside artifact directory");
}

TEST_F(StandInTest, SecretsRoundTripThroughTheOwnerOnlyFile) {
  env_.unset("FRAMEWORK_TEST_KEY");
  env_.unset("FRAMEWORK_TEST_MULTILINE");
  // Values with a leading '-', quotes and non-ASCII bytes round-trip unchanged, and the set value
  // also reaches this process's environment.
  adapter_.secrets_set("FRAMEWORK_TEST_KEY", "-it's a \"key\" \xc3\xa9");
  adapter_.secrets_set("FRAMEWORK_TEST_MULTILINE", "line one\nline two");
  EXPECT_EQ(core::Env::raw("FRAMEWORK_TEST_KEY"), "-it's a \"key\" \xc3\xa9");
  EXPECT_EQ(adapter_.secrets_list(), (Args{"FRAMEWORK_TEST_KEY", "FRAMEWORK_TEST_MULTILINE"}));
  // A value on several lines cannot be one export line; it stays stored and is left out.
  EXPECT_EQ(adapter_.secrets_export_lines(), (Args{"export FRAMEWORK_TEST_KEY='-it'\\''s a \"key\" \xc3\xa9'"}));

  // The secret file must be readable and writable by its owner only (0600), and its directory open
  // to its owner only (0700).
  const fs::path file = home_.path() / ".bmad/secrets.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  adapter_.secrets_delete("FRAMEWORK_TEST_KEY");
  EXPECT_FALSE(core::Env::raw("FRAMEWORK_TEST_KEY"));
  // Deleting a secret that is already gone is not an error, and the other secret stays listed.
  adapter_.secrets_delete("FRAMEWORK_TEST_KEY");  // already gone: still fine
  EXPECT_EQ(adapter_.secrets_list(), (Args{"FRAMEWORK_TEST_MULTILINE"}));
  // A name with a space is refused, and so is a name starting with '-', with an exact message for
  // the latter.
  EXPECT_NE(framework_error_text([&] { adapter_.secrets_set("BAD NAME", "v"); }).find("invalid secret name"),
            std::string::npos);
  EXPECT_EQ(framework_error_text([&] { adapter_.secrets_set("-x", "v"); }), "invalid secret name: must not begin with '-'");
}

TEST_F(StandInTest, TrackerAndVcsBindings) {
  create("Bound", "bound");
  const Json config{{"org", "acme"}, {"project", "Web \"One\""}};
  // get_tracker_config returns the slug, the provider and the config. In the project row the
  // config is stored as a JSON string that parses back to the same object, escaped quotes
  // included.
  Json stored = adapter_.set_tracker("bound", "azure-devops", config);
  EXPECT_EQ(stored["provider"], "azure-devops");
  EXPECT_EQ(adapter_.get_tracker_config("bound"),
            (Json{{"slug", "bound"}, {"provider", "azure-devops"}, {"config", config}}));
  Json row = *std::make_optional(adapter_.get_project_status("bound")["project"]);
  EXPECT_EQ(row["tracker_provider"], "azure-devops");
  EXPECT_EQ(Json::parse(row["tracker_config"].get<std::string>()), config);
  // Passing no provider clears the binding, which reads back as a null provider. An unknown slug
  // fails with a message naming it.
  adapter_.set_tracker("bound", std::nullopt, std::nullopt);
  EXPECT_TRUE(adapter_.get_tracker_config("bound")["provider"].is_null());
  EXPECT_NE(framework_error_text([&] { adapter_.set_tracker("nope", "jira", std::nullopt); }).find("no project 'nope'"),
            std::string::npos);

  // get_vcs_config returns the provider and the config with no slug. Clearing reads back as "none"
  // rather than null.
  adapter_.set_vcs("bound", "github", Json{{"owner", "acme"}, {"repo", "web"}});
  EXPECT_EQ(adapter_.get_vcs_config("bound"),
            (Json{{"provider", "github"}, {"config", {{"owner", "acme"}, {"repo", "web"}}}}));
  EXPECT_EQ(adapter_.get_project_status("bound")["project"]["vcs_provider"], "github");
  adapter_.set_vcs("bound", std::nullopt, std::nullopt);
  EXPECT_EQ(adapter_.get_project_status("bound")["project"]["vcs_provider"], "none");
  EXPECT_TRUE(fs::exists(root("bound") / "_bmad-output/vcs.json"));  // clearing leaves the sidecar
}

TEST_F(StandInTest, DeleteKeepsFilesUnlessPurgedAndPurgesOnlyManagedTrees) {
  create("Keep", "keep");
  // Without purge, the project is unregistered and more than ten rows are deleted, while its files
  // stay. A second delete reports deleted false instead of failing.
  Json kept = adapter_.delete_project("keep", false);
  EXPECT_EQ(kept["deleted"], true);
  EXPECT_EQ(kept["purge"], false);
  EXPECT_GT(kept["deleted_rows"].get<int>(), 10);
  EXPECT_TRUE(fs::exists(root("keep") / "_bmad-output"));
  EXPECT_FALSE(adapter_.get_project("keep"));
  EXPECT_EQ(adapter_.delete_project("keep", false)["deleted"], false);

  create("Gone", "gone");
  // Purge removes the whole project directory, including a file the tool never wrote.
  testing::write_text(root("gone") / "src/main.c", "int main() {}\n");
  Json purged = adapter_.delete_project("gone", true);
  EXPECT_EQ(purged["purge"], true);
  EXPECT_EQ(purged["local_path"], root("gone").string());
  EXPECT_FALSE(fs::exists(root("gone")));

  create("Foreign", "foreign");
  // Once _bmad/project.json is gone, purge is refused. The project stays registered and its files
  // remain.
  fs::remove(root("foreign") / "_bmad/project.json");  // no longer recognisably ours
  EXPECT_NE(framework_error_text([&] { adapter_.delete_project("foreign", true); }).find("refusing to purge"),
            std::string::npos);
  EXPECT_TRUE(adapter_.get_project("foreign"));
  EXPECT_TRUE(fs::exists(root("foreign") / "_bmad-output"));
}

TEST_F(StandInTest, AwkwardValuesPassThroughUnchanged) {
  // Quotes, option-like words, non-ASCII bytes and a newline in the name reach the tool as data,
  // as does a directory whose name starts with '-'.
  const std::string name = "n -n \"quoted\" 'single' \xc3\xbcnicode\nsecond line";
  Project p = create(name, "-dash dir", {.client = "acme --json", .description = "--starter"});
  EXPECT_EQ(p.name, name);
  EXPECT_EQ(p.client_name, "acme --json");
  EXPECT_EQ(p.local_path, root("-dash dir").string());
  EXPECT_FALSE(fs::exists(root("-dash dir") / "README.md"));  // --starter was the description, not the flag
  // Every approval field that looks like a flag is stored as given.
  Json approval = adapter_.record_approval(p.slug, "prd", {"architect", "--role", "--notes admin", "-x"});
  EXPECT_EQ(approval["role"], "architect");
  EXPECT_EQ(approval["user"], "--role");
  EXPECT_EQ(approval["notes"], "--notes admin");
  EXPECT_EQ(approval["artifact_path"], "-x");
  // For a slug with a space, quotes or a semicolon, the error shows the shell-quoted command and
  // the tool's "no project" text. A purging delete just reports deleted false.
  for (const std::string slug : {"a b", "x'; DROP TABLE projects; --"}) {
    SCOPED_TRACE(slug);
    EXPECT_EQ(framework_error_text([&] { adapter_.get_project_status(slug); }),
              "bmad status " + shell_quote(slug) + " --json failed: no project '" + slug + "'");
    EXPECT_EQ(adapter_.delete_project(slug, true)["deleted"], false);
  }
  // Only the one project created in this test is registered.
  EXPECT_EQ(adapter_.list_projects({}).size(), 1u);
}

// A slug or name that begins with '-' is refused by the adapter itself: the tool (here behind a
// script that logs each run) never starts, so it cannot read the value as one of its options.
TEST_F(StandInTest, OptionLikeSlugsAndNamesNeverStartTheTool) {
  testing::TempDir bin;
  const fs::path log = bin.path() / "runs.log";
  const fs::path wrapper = bin.path() / "bmad";
  // The wrapper appends its first argument, the subcommand, to runs.log and then runs the real
  // tool with all arguments. owner_all makes it executable.
  testing::write_text(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\nexec '" + tool_path() +
                                   "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  BmadAdapter logged(BmadLocation{wrapper.string(), std::nullopt});

  CreateProjectOptions keep{.path = root("keep").string(), .name = "Keep", .git_init = false};
  // This create is the one call meant to reach the tool, so the log should end up holding just
  // "init".
  const std::string slug = logged.create_project(keep).slug;
  for (const std::string value : {"-rf", "--help"}) {
    SCOPED_TRACE(value);
    // Every refused slug call throws a FrameworkError with kRefusedValueCode. Only FrameworkError
    // is caught, so any other exception fails the test.
    for (const auto& run : std::vector<std::function<void()>>{
             [&] { logged.get_project_status(value); }, [&] { logged.delete_project(value, true); },
             [&] { logged.doctor(value); }, [&] { logged.provision(value, std::nullopt); }}) {
      try {
        run();
        ADD_FAILURE() << "no error";
      } catch (const FrameworkError& e) {
        EXPECT_STREQ(e.what(), "invalid slug: must not begin with '-'");
        EXPECT_EQ(e.returncode(), kRefusedValueCode);
      }
    }
    // The name for create and the path for takeover are checked the same way, each with its own
    // message.
    EXPECT_EQ(framework_error_text([&] { logged.create_project({.path = root("other").string(), .name = value}); }),
              "invalid name: must not begin with '-'");
    EXPECT_EQ(framework_error_text([&] { logged.takeover_project({.path = value, .name = "Other"}); }),
              "invalid path: must not begin with '-'");
  }
  // The log holds one line, so none of the refused calls started the wrapper. The refused create
  // made no directory, and the purge with "-rf" left the kept project registered.
  EXPECT_EQ(core::read_file(log), "init\n");
  EXPECT_FALSE(fs::exists(root("other")));
  EXPECT_TRUE(logged.get_project(slug));
}

TEST_F(StandInTest, TakeoverAdoptsACodeBaseWithoutTouchingIt) {
  testing::write_text(root("legacy") / "package.json", "{\"dependencies\": {\"express\": \"4\"}}\n");
  testing::write_text(root("legacy") / "src/index.ts", "export {}\n");
  // The directory holds a package.json and a TypeScript file. Takeover marks the project
  // brownfield, detects the nodejs-saas preset, counts one TypeScript file and writes an
  // assessment at the returned relative path, while the source file stays byte for byte the same.
  Json result = adapter_.takeover_project({.path = root("legacy").string(), .name = "Legacy", .client = "Acme"});
  EXPECT_EQ(result["project"]["project_context"], "brownfield");
  EXPECT_EQ(result["project"]["preset"], "nodejs-saas");
  EXPECT_EQ(result["classification"]["languages"]["typescript"], 1);
  EXPECT_TRUE(fs::exists(root("legacy") / result["assessment_path"].get<std::string>()));
  EXPECT_EQ(core::read_file(root("legacy") / "src/index.ts"), "export {}\n");
  EXPECT_EQ(adapter_.classify_project("legacy")["detected_preset"], "nodejs-saas");

  // A missing directory fails with the path in the message. The details have the code
  // path_not_found and a non-empty hint.
  try {
    adapter_.takeover_project({.path = root("missing").string(), .name = "Missing"});
    FAIL() << "no error";
  } catch (const FrameworkError& e) {
    EXPECT_EQ(std::string(e.what()), "bmad takeover failed: no directory '" + root("missing").string() + "'");
    ASSERT_TRUE(e.details());
    EXPECT_EQ((*e.details())["code"], "path_not_found");
    EXPECT_FALSE((*e.details())["hint"].get<std::string>().empty());
    EXPECT_FALSE(e.details()->contains("stderr"));  // empty: left out
  }
}

TEST_F(StandInTest, CatalogsAndProjectLifecycle) {
  // Presets start with "minimal". There is one MCP template per MCP, and each template has a
  // server object and starts with the key "name".
  auto presets = adapter_.list_presets();
  ASSERT_FALSE(presets.empty());
  EXPECT_EQ(presets[0].name, "minimal");
  auto mcps = adapter_.list_mcps();
  ASSERT_FALSE(mcps.empty());
  auto templates = adapter_.list_mcp_templates();
  ASSERT_TRUE(templates);
  ASSERT_EQ(templates->size(), mcps.size());
  EXPECT_TRUE((*templates)[0]["server"].is_object());
  EXPECT_EQ((*templates)[0].begin().key(), "name");

  create("Life", "life", {.preset = "minimal"});
  // Adding an unknown MCP fails with its name. Removing the last MCP leaves an empty array, not an
  // absent list.
  adapter_.mcp_add("life", "github");
  EXPECT_EQ(adapter_.get_project("life")->mcps, (Json{"github"}));
  EXPECT_NE(framework_error_text([&] { adapter_.mcp_add("life", "nope"); }).find("unknown MCP 'nope'"), std::string::npos);
  adapter_.mcp_remove("life", "github");
  EXPECT_EQ(adapter_.get_project("life")->mcps, Json::array());

  // With GITHUB_TOKEN set and DATABASE_URL unset, provisioning nodejs-saas reports postgres, but
  // not github, as missing. It also records the preset on the project.
  env_.unset("DATABASE_URL");
  env_.set("GITHUB_TOKEN", "t");
  ProvisionResult provisioned = adapter_.provision("life", "nodejs-saas");
  EXPECT_EQ(provisioned.preset, "nodejs-saas");
  EXPECT_EQ(provisioned.mcps, (Args{"github", "postgres"}));
  EXPECT_EQ(provisioned.missing_mcps, (Args{"postgres"}));
  EXPECT_TRUE(provisioned.missing_skills.empty());
  EXPECT_EQ(adapter_.get_project("life")->preset, "nodejs-saas");
  // list_projects filters by preset and by client; an unknown client gives no rows.
  EXPECT_EQ(adapter_.list_projects({.preset = "nodejs-saas"}).size(), 1u);
  EXPECT_TRUE(adapter_.list_projects({.client = "nobody"}).empty());

  // Deleting a persona file makes doctor report it. Upgrading to 9.9.9 restores the file and
  // records the new framework version.
  fs::remove(root("life") / "_bmad/bmm/agents/pm.md");
  bool reported = false;
  for (const auto& f : adapter_.doctor("life")) reported = reported || f.message.find("pm.md") != std::string::npos;
  EXPECT_TRUE(reported);
  Json upgraded = adapter_.upgrade("life", "9.9.9");
  EXPECT_EQ(upgraded["restored_files"], (Json{"_bmad/bmm/agents/pm.md"}));
  EXPECT_EQ(adapter_.get_project("life")->framework_version, "9.9.9");

  // A staging deploy with a sha and status is accepted. An environment other than staging or
  // production is refused with the usage text.
  EXPECT_EQ(adapter_.deploy("life", {.env = "staging", .sha = "abc", .status = "succeeded"}), (Json{{"ok", true}}));
  EXPECT_EQ(framework_error_text([&] { adapter_.deploy("life", {.env = "moon"}); }),
            "deploy requires --env staging|production");
}

// The tool reports progress on standard error only: a JSON run reads nothing but the row from
// standard output, while the streamed create, which merges standard error, relays the progress.
TEST_F(StandInTest, PlainCreateReadsTheBareRowWhileProgressGoesToStandardError) {
  core::ProcessOptions direct;
  // Runs the tool directly, without the adapter. Trimmed standard output is exactly one line, the
  // JSON row, and the progress goes to standard error.
  direct.argv = {tool_path(), "init", root("direct").string(), "-n", "Direct", "--json"};
  core::ProcessResult run = core::run_process(direct);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto out_lines = core::split(std::string(core::trim(run.out)), '\n');
  ASSERT_EQ(out_lines.size(), 1u) << run.out;
  EXPECT_EQ(core::parse_json_or_discarded(out_lines[0])["slug"], "direct");
  EXPECT_NE(run.err.find("registered project 'direct'"), std::string::npos) << run.err;

  // Through the adapter, with a repository, so every progress line of the tool is printed.
  Project p = adapter_.create_project({.path = root("plain").string(), .name = "Plain"});
  EXPECT_EQ(p.slug, "plain");
  EXPECT_EQ(p.local_path, root("plain").string());
  // This call leaves git_init at its default, unlike the create helper, so a .git directory
  // appears.
  EXPECT_TRUE(fs::is_directory(root("plain") / ".git"));
}

TEST_F(StandInTest, StreamedCreationRelaysTheProgressAndEndsWithTheProjectRow) {
  std::vector<std::pair<std::string, Json>> events;
  auto sink = [&](const std::string& e, const Json& d) {
    events.emplace_back(e, d);
    return true;
  };
  adapter_.create_project_stream({.path = root("streamed").string(), .name = "Streamed"}, sink);
  // The first event is the "starting" log and the last is "done". Every event between them is a
  // relayed log line.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().second.get<std::string>().rfind("starting: ", 0), 0u);
  std::vector<std::string> lines;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "log");
    lines.push_back(events[i].second);
  }
  const std::vector<std::string> progress{"creating project 'Streamed' in " + root("streamed").string(),
                                          "initialised a git repository", "registered project 'streamed'"};
  for (const auto& line : progress) EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  ASSERT_FALSE(lines.empty());
  // The progress lines from standard error are relayed, and the row from standard output is the
  // last line.
  EXPECT_EQ(core::parse_json_or_discarded(lines.back())["slug"], "streamed");  // the row comes last
  const auto& done = events.back();
  EXPECT_EQ(done.first, "done");
  EXPECT_EQ(done.second["project"]["slug"], "streamed");
  // "done" carries the parsed row and a log equal to the relayed lines joined by newlines.
  EXPECT_EQ(done.second["log"], core::join(lines, "\n"));

  events.clear();
  // A second create in the same directory exits with code 1, so "done" carries that error and the
  // log holds the tool's "already registered" text.
  adapter_.create_project_stream({.path = root("streamed").string(), .name = "Again", .git_init = false}, sink);
  EXPECT_EQ(events.back().second["error"], "bmad init exited with code 1");
  EXPECT_NE(events.back().second["log"].get<std::string>().find("already registered"), std::string::npos);
}

TEST_F(StandInTest, ConcurrentRunsShareTheRegistry) {
  // Six threads create projects with the same name in separate directories, all through one
  // adapter and one registry. Each thread writes only its own slot, so the vectors need no lock.
  constexpr int kWriters = 6;
  std::vector<std::thread> threads;
  std::vector<std::string> slugs(kWriters), errors(kWriters);
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      try {
        slugs[i] = create("Same Name", "p" + std::to_string(i)).slug;
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // After sorting, unique returns end only when no two slugs are equal. So every create got its
  // own slug, and all six are registered.
  std::sort(slugs.begin(), slugs.end());
  EXPECT_EQ(std::unique(slugs.begin(), slugs.end()), slugs.end());
  EXPECT_EQ(adapter_.list_projects({}).size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace corvantis::framework
