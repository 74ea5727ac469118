// The exact command line of every adapter operation, recorded by the fake tool.
#include <functional>

#include "adapter_fixture.h"

namespace corvantis::framework {
namespace {

// Fake tool output for the init cases, shaped as a single project record.
const std::string kRow = R"({"slug":"demo","name":"Demo","local_path":"/p/demo"})";
// Values that must reach the tool unchanged, as one argument each.
const std::string kSpaced = "acme corp";
// Contains both kinds of quote, a '-x', a newline and a non-ASCII UTF-8 sequence. It must appear
// as one unchanged argv element, so any quoting, splitting or re-encoding by the adapter fails the
// comparison.
const std::string kAwkward = "it's \"quoted\" -x\nsecond line \xc3\xbc";

// One table row: a label for the failure trace, the adapter call, the exact argv the fake tool
// must receive, and what the tool prints back. The output is an empty JSON object unless the
// operation expects a list or a record.
struct CommandCase {
  const char* label;
  std::function<void(BmadAdapter&)> run;
  Args argv;
  std::string out = "{}";
};

// The expectations encode the adapter's argument rules. Empty or zero options are left out, and
// flags are added only when set; git_init=false is the exception and adds --no-git. Lists are
// joined with commas, and most commands end with --json.
std::vector<CommandCase> command_cases() {
  CreateProjectOptions full{.path = "/p/My App", .name = kAwkward, .client = kSpaced, .tier = 2, .preset = "nodejs-saas",
                            .with_mcps = Args{"a", "b"}, .without_mcps = Args{"c"}, .github_repo = "o/r",
                            .git_init = false, .starter = true, .description = kAwkward};
  // An explicit nullopt preset drops -p, whereas leaving the field at its default produces -p
  // minimal in the "init default preset" case. Tier 0 drops -t.
  CreateProjectOptions bare{.path = "/p", .name = "N", .tier = 0, .preset = std::nullopt, .with_mcps = Args{}};
  // An empty url is still passed as its own empty argument after --url, unlike the empty options
  // of other commands.
  DeployOptions deploy{.env = "staging", .target = "web", .url = "", .status = "succeeded"};
  // Provider names are trimmed, so a blank provider with an empty config is sent as none. A config
  // is passed as a single compact JSON argument.
  return {
      {"projects filtered",
       [](BmadAdapter& a) { a.list_projects({.awaiting_approval = true, .client = kSpaced, .preset = "p-1"}); },
       {"projects", "--awaiting-approval", "--client", kSpaced, "--preset", "p-1", "--json"}, "[]"},
      {"projects", [](BmadAdapter& a) { a.list_projects({.client = "", .preset = ""}); }, {"projects", "--json"}, "[]"},
      {"status", [](BmadAdapter& a) { a.get_project_status(kSpaced); }, {"status", kSpaced, "--json"}},
      {"init full", [full](BmadAdapter& a) { a.create_project(full); },
       {"init", "/p/My App", "-n", kAwkward, "-c", kSpaced, "-t", "2", "-p", "nodejs-saas", "--with", "a,b", "--without",
        "c", "--github", "o/r", "--no-git", "--starter", "--description", kAwkward, "--json"},
       kRow},
      {"init bare", [bare](BmadAdapter& a) { a.create_project(bare); }, {"init", "/p", "-n", "N", "--json"}, kRow},
      {"init default preset", [](BmadAdapter& a) { a.create_project({.path = "/p", .name = "N"}); },
       {"init", "/p", "-n", "N", "-p", "minimal", "--json"}, kRow},
      {"takeover full",
       [](BmadAdapter& a) {
         // Name, client, preset and tier map to short flags. In the bare case below, the missing
         // path and repo are left out and the preset falls back to auto.
         a.takeover_project({.path = "/src", .repo = "git@h:o/r", .name = kSpaced, .client = "C", .preset = "P", .tier = 3});
       },
       {"takeover", "/src", "--repo", "git@h:o/r", "-n", kSpaced, "-c", "C", "-p", "P", "-t", "3", "--json"}},
      {"takeover bare", [](BmadAdapter& a) { a.takeover_project({.name = "N", .tier = 0}); },
       {"takeover", "-n", "N", "-p", "auto", "--json"}},
      {"classify", [](BmadAdapter& a) { a.classify_project("demo"); }, {"classify", "demo", "--json"}},
      {"provision", [](BmadAdapter& a) { a.provision("demo", "nodejs-saas"); },
       {"provision", "demo", "-p", "nodejs-saas", "--json"}},
      {"provision auto", [](BmadAdapter& a) { a.provision("demo", std::nullopt); }, {"provision", "demo", "--json"}},
      {"doctor", [](BmadAdapter& a) { a.doctor("demo"); }, {"doctor", "demo", "--json"}, "[]"},
      {"upgrade", [](BmadAdapter& a) { a.upgrade("demo", "6.2"); }, {"upgrade", "demo", "--bmad-version", "6.2", "--json"}},
      {"upgrade latest", [](BmadAdapter& a) { a.upgrade("demo", std::nullopt); }, {"upgrade", "demo", "--json"}},
      {"deploy", [deploy](BmadAdapter& a) { a.deploy("demo", deploy); },
       {"deploy", "demo", "--env", "staging", "--target", "web", "--url", "", "--status", "succeeded"}, ""},
      {"phase set full",
       [](BmadAdapter& a) { a.set_phase_status("demo", "prd", {"in_progress", "_bmad-output/prd.md", "pm"}); },
       {"phase", "set", "demo", "prd", "--status", "in_progress", "--artifact-path", "_bmad-output/prd.md", "--agent",
        "pm", "--json"}},
      {"phase set bare", [](BmadAdapter& a) { a.set_phase_status("demo", "prd", {"completed", "", std::nullopt}); },
       {"phase", "set", "demo", "prd", "--status", "completed", "--json"}},
      {"approve full",
       [](BmadAdapter& a) { a.record_approval("demo", "prd", {"architect", "a@b.c", "-- ok", "_bmad-output/prd.md"}); },
       {"approve", "demo", "prd", "--role", "architect", "--user", "a@b.c", "--notes", "-- ok", "--artifact-path",
        "_bmad-output/prd.md", "--json"}},
      {"approve bare", [](BmadAdapter& a) { a.record_approval("demo", "prd", {"business"}); },
       {"approve", "demo", "prd", "--role", "business", "--json"}},
      {"presets", [](BmadAdapter& a) { a.list_presets(); }, {"presets", "--json"}, "[]"},
      {"mcp list", [](BmadAdapter& a) { a.list_mcps(); }, {"mcp", "list", "--json"}, "[]"},
      {"mcp add", [](BmadAdapter& a) { a.mcp_add("demo", kSpaced); }, {"mcp", "add", "demo", kSpaced}, ""},
      {"mcp remove", [](BmadAdapter& a) { a.mcp_remove("demo", "github"); }, {"mcp", "remove", "demo", "github"}, ""},
      {"mcp templates", [](BmadAdapter& a) { a.list_mcp_templates(); }, {"mcp", "templates", "--json"}, "[]"},
      {"secrets list", [](BmadAdapter& a) { a.secrets_list(); }, {"secrets", "list", "--json"}, "[]"},
      {"secrets del", [](BmadAdapter& a) { a.secrets_delete("FRAMEWORK_TEST_UNSET"); },
       {"secrets", "del", "FRAMEWORK_TEST_UNSET"}, ""},
      {"secrets export", [](BmadAdapter& a) { a.secrets_export_lines(); }, {"secrets", "export", "--shell", "bash"}, ""},
      {"tracker clear", [](BmadAdapter& a) { a.set_tracker("demo", std::nullopt, std::nullopt); },
       {"tracker", "set", "demo", "none", "--json"}},
      {"tracker empty config", [](BmadAdapter& a) { a.set_tracker("demo", "  ", Json::object()); },
       {"tracker", "set", "demo", "none", "--json"}},
      {"tracker set",
       [](BmadAdapter& a) { a.set_tracker("demo", " azure-devops ", Json{{"org", "o"}, {"project", kAwkward}}); },
       {"tracker", "set", "demo", "azure-devops", "--config", Json{{"org", "o"}, {"project", kAwkward}}.dump(), "--json"}},
      {"tracker get", [](BmadAdapter& a) { a.get_tracker_config("demo"); }, {"tracker", "get", "demo", "--json"}},
      {"vcs clear", [](BmadAdapter& a) { a.set_vcs("demo", std::nullopt, std::nullopt); },
       {"vcs", "set", "demo", "none", "--json"}},
      {"delete", [](BmadAdapter& a) { a.delete_project("demo", false); }, {"delete", "demo", "--yes", "--json"}},
      {"delete purge", [](BmadAdapter& a) { a.delete_project("demo", true); },
       {"delete", "demo", "--yes", "--purge-files", "--json"}},
  };
}

// Each case resets the fake tool's record, so exactly one run is counted per operation. Each run
// must see BMAD_SECRETS_PROVIDER=keyring in its environment and nothing on stdin.
TEST_F(RecordedAdapterTest, EveryOperationRunsItsExactCommandLine) {
  for (const auto& c : command_cases()) {
    SCOPED_TRACE(c.label);
    tool_.reset();
    // Queues this case's output as the tool's answer before the call.
    answer(c.out);
    c.run(adapter_);
    auto calls = tool_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, c.argv);
    EXPECT_EQ(calls[0].env["BMAD_SECRETS_PROVIDER"], "keyring");
    EXPECT_EQ(calls[0].stdin_text, "");
  }
}

// A name, slug, path or identifier that begins with '-' could be read by the tool as one of its
// options: it is refused before anything runs, wherever it would stand in the command line.
TEST_F(RecordedAdapterTest, ValuesThatCouldBeReadAsOptionsNeverReachTheTool) {
  // Each message names the offending field. The same text and the same 400 mapping are expected
  // whichever command the value was meant for.
  struct RefusalCase {
    const char* label;
    std::function<void(BmadAdapter&)> run;
    std::string message;
  };
  const RefusalCase cases[] = {
      {"status slug", [](BmadAdapter& a) { a.get_project_status("-rf"); }, "invalid slug: must not begin with '-'"},
      {"delete slug", [](BmadAdapter& a) { a.delete_project("--purge-files", false); },
       "invalid slug: must not begin with '-'"},
      {"project root", [](BmadAdapter& a) { a.project_root("--help"); }, "invalid slug: must not begin with '-'"},
      {"list artifacts", [](BmadAdapter& a) { a.list_artifacts("--help"); }, "invalid slug: must not begin with '-'"},
      {"classify", [](BmadAdapter& a) { a.classify_project("-x"); }, "invalid slug: must not begin with '-'"},
      {"doctor", [](BmadAdapter& a) { a.doctor("--json"); }, "invalid slug: must not begin with '-'"},
      {"provision preset", [](BmadAdapter& a) { a.provision("demo", "--help"); },
       "invalid preset: must not begin with '-'"},
      {"upgrade version", [](BmadAdapter& a) { a.upgrade("demo", "--yes"); },
       "invalid framework version: must not begin with '-'"},
      {"projects client", [](BmadAdapter& a) { a.list_projects({.client = "--awaiting-approval"}); },
       "invalid client: must not begin with '-'"},
      {"init path", [](BmadAdapter& a) { a.create_project({.path = "--help", .name = "N"}); },
       "invalid path: must not begin with '-'"},
      {"init name", [](BmadAdapter& a) { a.create_project({.path = "/p", .name = "-rf"}); },
       "invalid name: must not begin with '-'"},
      {"init client", [](BmadAdapter& a) { a.create_project({.path = "/p", .name = "N", .client = "--starter"}); },
       "invalid client: must not begin with '-'"},
      {"init preset", [](BmadAdapter& a) { a.create_project({.path = "/p", .name = "N", .preset = "-p"}); },
       "invalid preset: must not begin with '-'"},
      {"init mcp", [](BmadAdapter& a) { a.create_project({.path = "/p", .name = "N", .with_mcps = Args{"a", "-b"}}); },
       "invalid MCP name: must not begin with '-'"},
      {"init repository", [](BmadAdapter& a) { a.create_project({.path = "/p", .name = "N", .github_repo = "--no-git"}); },
       "invalid repository: must not begin with '-'"},
      {"stream name",
       [](BmadAdapter& a) { a.create_project_stream({.path = "/p", .name = "--help"}, [](auto&, auto&) { return true; }); },
       "invalid name: must not begin with '-'"},
      {"takeover path", [](BmadAdapter& a) { a.takeover_project({.path = "--json", .name = "N"}); },
       "invalid path: must not begin with '-'"},
      {"takeover name", [](BmadAdapter& a) { a.takeover_project({.path = "/src", .name = "-c"}); },
       "invalid name: must not begin with '-'"},
      {"takeover repository", [](BmadAdapter& a) { a.takeover_project({.repo = "--upload-pack=x", .name = "N"}); },
       "invalid repository: must not begin with '-'"},
      {"deploy env", [](BmadAdapter& a) { a.deploy("demo", {.env = "--help"}); }, "invalid env: must not begin with '-'"},
      {"phase", [](BmadAdapter& a) { a.set_phase_status("demo", "--json", {"completed"}); },
       "invalid phase: must not begin with '-'"},
      {"phase status", [](BmadAdapter& a) { a.set_phase_status("demo", "prd", {"--help"}); },
       "invalid status: must not begin with '-'"},
      {"approval role", [](BmadAdapter& a) { a.record_approval("demo", "prd", {"--user"}); },
       "invalid role: must not begin with '-'"},
      {"mcp name", [](BmadAdapter& a) { a.mcp_remove("demo", "--all"); }, "invalid MCP name: must not begin with '-'"},
      {"secret name", [](BmadAdapter& a) { a.secrets_set("-x", "v"); }, "invalid secret name: must not begin with '-'"},
      {"tracker provider", [](BmadAdapter& a) { a.set_tracker("demo", " --config", std::nullopt); },
       "invalid provider: must not begin with '-'"},
      {"vcs slug", [](BmadAdapter& a) { a.get_vcs_config("-v"); }, "invalid slug: must not begin with '-'"},
  };
  // With a valid status answer queued, a call whose check failed to refuse the value would go
  // through to the tool, so the empty call list below catches it.
  answer(status_at("/work/p"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.run(adapter_);
      // ADD_FAILURE rather than FAIL keeps the loop running through the remaining cases.
      ADD_FAILURE() << "no error";
    } catch (const FrameworkError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(http_status_for(e), 400);
    }
    // The record is never reset in this loop, so a run by one case would also fail every later
    // case.
    EXPECT_TRUE(tool_.calls().empty());
  }
}

// The environment is read at each run, not once when the adapter is built. A value changed between
// two calls reaches only the second call, and a value containing a space arrives intact.
TEST_F(RecordedAdapterTest, RunsSeeTheWholeEnvironmentAtTheirStart) {
  env_.set("FRAMEWORK_TEST_MARKER", "one two");
  answer("{}");
  adapter_.classify_project("demo");
  env_.set("FRAMEWORK_TEST_MARKER", "three");
  adapter_.classify_project("demo");
  auto calls = tool_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].env["FRAMEWORK_TEST_MARKER"], "one two");
  EXPECT_EQ(calls[1].env["FRAMEWORK_TEST_MARKER"], "three");
  // Variables the test did not set, such as PATH, pass through from the process environment.
  EXPECT_EQ(calls[0].env["PATH"], core::Env::get_or("PATH", ""));
}

// An unknown phase id is refused before any run. Known ids resolve against the root from the
// status reply; for example, story_development gives /work/p followed by
// _bmad-output/implementation-artifacts.
TEST_F(RecordedAdapterTest, PhaseLookupsFailForUnknownIdsWithoutRunningTheTool) {
  try {
    adapter_.phase_artifact_path("demo", "qa");
    FAIL() << "no error";
  } catch (const FrameworkError& e) {
    EXPECT_STREQ(e.what(), "unknown phase 'qa'");
  }
  EXPECT_TRUE(tool_.calls().empty());

  answer(status_at("/work/p"));
  EXPECT_EQ(adapter_.phase_artifact_path("demo", "story_development"), "/work/p/_bmad-output/implementation-artifacts");
  EXPECT_EQ(adapter_.artifact_dir("demo"), "/work/p/_bmad-output");
  EXPECT_EQ(adapter_.agents_dir("demo"), "/work/p/_bmad/bmm/agents");
  // The last recorded run was the status lookup for the slug, which is how the root was found.
  EXPECT_EQ(argvs().back(), (Args{"status", "demo", "--json"}));
}

TEST_F(RecordedAdapterTest, DeployNeedsAnEnvironmentAndKeepsReturncodeOne) {
  // Both nullopt and an empty string count as having no environment.
  for (std::optional<std::string> env : {std::optional<std::string>(), std::optional<std::string>("")}) {
    try {
      adapter_.deploy("demo", {.env = env});
      FAIL() << "no error";
    } catch (const FrameworkError& e) {
      EXPECT_STREQ(e.what(), "deploy requires env=staging|production");
    }
  }
  EXPECT_TRUE(tool_.calls().empty());

  // The tool exits with code 5 and prints nothing.
  answer("", 5, "");
  try {
    adapter_.deploy("demo", {.env = "production", .status = std::nullopt, .notes = "n"});
    FAIL() << "no error";
  } catch (const FrameworkError& e) {
    EXPECT_STREQ(e.what(), "deploy failed");
    // The tool's code 5 is not passed on, and the error carries returncode 1.
    EXPECT_EQ(e.returncode(), 1);
  }
  // An unset status drops --status, and notes become --notes. Deploy carries no --json, both here
  // and in the table case.
  EXPECT_EQ(argvs().back(), (Args{"deploy", "demo", "--env", "production", "--notes", "n"}));
  answer("recorded", 0);
  // Plain text output with exit code 0 is not parsed, and the adapter returns {ok: true}.
  EXPECT_EQ(adapter_.deploy("demo", {.env = "staging"}), (Json{{"ok", true}}));
}

}  // namespace
}  // namespace corvantis::framework
