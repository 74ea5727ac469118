// How the adapter reads what the tool answers: failures, non-JSON and empty output, the shared result
// rule, takeover's structured failure, secrets and the locating rules.
#include <sys/stat.h>

#include <fstream>

#include "adapter_fixture.h"
#include "corvantis/core/env.h"
#include "corvantis/core/process.h"

namespace corvantis::framework {
namespace {

// Runs f and returns the FrameworkError it throws. If f returns normally, the test is marked
// failed and a placeholder error "none" is returned so the caller's checks still run. Exceptions
// of any other type are not caught here and escape to the test.
template <typename F>
FrameworkError framework_error_of(F&& f) {
  try {
    f();
  } catch (const FrameworkError& e) {
    return e;
  }
  ADD_FAILURE() << "no FrameworkError";
  return FrameworkError("none");
}

// Each slug should appear in the message the way a POSIX shell would quote it. Plain characters
// stay bare, anything else is put in single quotes, an embedded quote becomes '"'"', and the empty
// slug becomes ''. The message then ends with the tool's trimmed standard error.
TEST_F(RecordedAdapterTest, JsonRunFailureQuotesTheArgumentsAndKeepsTheExitCode) {
  struct Case {
    std::string slug;
    std::string expected;
  };
  const Case cases[] = {
      {"demo", "bmad status demo --json failed: boom"},
      {"my app", "bmad status 'my app' --json failed: boom"},
      {"it's", "bmad status 'it'\"'\"'s' --json failed: boom"},
      {"", "bmad status '' --json failed: boom"},
      {"a@b%c+d=e:f,g./h-_", "bmad status a@b%c+d=e:f,g./h-_ --json failed: boom"},
      {"x;rm -rf $HOME", "bmad status 'x;rm -rf $HOME' --json failed: boom"},
  };
  // One reply serves every case: exit code 3 with JSON on standard output. That output is not used
  // because the run failed, and "\n  boom \n" trims to "boom" for the message.
  answer("{\"ignored\": true}", 3, "\n  boom \n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    auto e = framework_error_of([&] { adapter_.get_project_status(c.slug); });
    EXPECT_EQ(e.what(), c.expected);
    // The tool's exit code is carried through unchanged, and a plain run failure has no structured
    // details.
    EXPECT_EQ(e.returncode(), 3);
    EXPECT_FALSE(e.details());
  }
}

TEST_F(RecordedAdapterTest, OutputThatIsNotJsonNeverCrashes) {
  // The inputs are empty, whitespace-only, plain text, truncated JSON and invalid UTF-8 bytes.
  // Every reply exits 0, so only the reading of the output is exercised.
  for (const std::string out : {"", "  \n", "garbage", "{\"half\": ", "\x01\xff\xfe"}) {
    SCOPED_TRACE(out);
    answer(out);
    const Json status = adapter_.get_project_status("demo");
    // Output that trims to empty reads as null. Any other unparsable output comes back as a JSON
    // string holding the text, not as an error.
    if (core::trim(out).empty())
      EXPECT_TRUE(status.is_null());
    else
      EXPECT_TRUE(status.is_string());
    // Empty output means no rows. Any other value goes to the row parser, and a JSON string is not
    // a row, so the parser throws.
    if (core::trim(out).empty())
      EXPECT_TRUE(adapter_.list_projects({}).empty());
    else
      EXPECT_THROW(adapter_.list_projects({}), ProjectRowError);  // an internal error, not a crash
    // The lookups and catalogs below fall back to absent or empty results instead of failing.
    EXPECT_FALSE(adapter_.get_project("demo"));
    EXPECT_TRUE(adapter_.list_presets().empty());
    EXPECT_TRUE(adapter_.list_mcps().empty());
    EXPECT_TRUE(adapter_.doctor("demo").empty());
    EXPECT_TRUE(adapter_.list_gates("demo").empty());
    EXPECT_TRUE(adapter_.secrets_list().empty());
    EXPECT_TRUE(adapter_.list_mcp_templates()->empty());
    // With no usable reply, the tracker lookup gives a null provider and a null config.
    EXPECT_EQ(adapter_.get_tracker_config("demo"), (Json{{"provider", nullptr}, {"config", nullptr}}));
    // State-changing calls with no usable reply report success. set_tracker echoes the provider it
    // was given and delete_project echoes the slug.
    EXPECT_EQ(adapter_.set_phase_status("demo", "prd", {"completed"}), (Json{{"ok", true}}));
    EXPECT_EQ(adapter_.record_approval("demo", "prd", {"architect"}), (Json{{"ok", true}}));
    EXPECT_EQ(adapter_.set_tracker("demo", "jira", std::nullopt), (Json{{"ok", true}, {"provider", "jira"}}));
    EXPECT_EQ(adapter_.delete_project("demo", false), (Json{{"ok", true}, {"slug", "demo"}}));
    // project_root has no row to take the path from, so it fails with a message that names the
    // slug.
    EXPECT_EQ(framework_error_of([&] { adapter_.project_root("demo"); }).what(), std::string("no project 'demo'"));
    // rfind with position 0 checks only that the message starts with this prefix. The rest of the
    // message varies with the output.
    EXPECT_EQ(std::string(framework_error_of([&] { adapter_.provision("demo", std::nullopt); }).what())
                  .rfind("unexpected provision output: ", 0),
              0u);
  }
  // A list that is not made of project rows is an internal error, not a framework error.
  answer("[{\"slug\": \"x\"}]");
  // An object holding only "slug" lacks the required name and local_path.
  EXPECT_THROW(adapter_.list_projects({}), ProjectRowError);
  answer("\"text\"");
  // create_project reads its reply with the same row parser, so a JSON string fails there too.
  EXPECT_THROW(adapter_.create_project({.path = "/p", .name = "N"}), ProjectRowError);
}

// The tool exits 0 here, yet an object with a non-empty "error" string still becomes a
// FrameworkError carrying that text and return code 1. All five state-changing calls are checked
// against the same reply.
TEST_F(RecordedAdapterTest, ErrorObjectsOfStateChangesFail) {
  answer(R"({"error": "phase locked"})");
  for (auto run : std::vector<std::function<void()>>{
           [&] { adapter_.set_phase_status("demo", "prd", {"completed"}); },
           [&] { adapter_.record_approval("demo", "prd", {"architect"}); },
           [&] { adapter_.set_tracker("demo", std::nullopt, std::nullopt); },
           [&] { adapter_.set_vcs("demo", std::nullopt, std::nullopt); },
           [&] { adapter_.delete_project("demo", true); }}) {
    auto e = framework_error_of(run);
    EXPECT_STREQ(e.what(), "phase locked");
    EXPECT_EQ(e.returncode(), 1);
  }
  // An empty "error" does not count as a failure. The whole object is returned, so its other
  // fields, such as "phase", stay readable.
  answer(R"({"error": "", "phase": "prd"})");
  EXPECT_EQ(adapter_.set_phase_status("demo", "prd", {"completed"})["phase"], "prd");
}

// Each record is built from loosely typed JSON, and null, missing or wrongly typed parts fall back
// to defaults.
TEST_F(RecordedAdapterTest, RecordsAreReadWithTheirDefaults) {
  answer(R"({"preset": null, "mcps": ["github"], "skills": null, "missingMcps": ["github"]})");
  // The reply's "preset" is null, so the preset that was asked for, "nodejs-saas", is kept.
  ProvisionResult p = adapter_.provision("demo", "nodejs-saas");
  EXPECT_EQ(p.preset, "nodejs-saas");
  EXPECT_EQ(p.mcps, Args{"github"});
  // A null "skills" and an absent "missingSkills" both become empty lists.
  EXPECT_TRUE(p.skills.empty());
  EXPECT_TRUE(p.missing_skills.empty());
  EXPECT_EQ(p.missing_mcps, Args{"github"});

  // The bare 7 is skipped, so three entries give two findings. The first has no severity and gets
  // "info"; the second has no message and gets "".
  answer(R"([{"message": "m"}, 7, {"severity": "error"}])");
  auto findings = adapter_.doctor("demo");
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].severity, "info");
  EXPECT_EQ(findings[1].message, "");

  // The string "skip" is dropped. A null default_mcps becomes an empty list, and an entry without
  // "name" gets "".
  answer(R"([{"name": "minimal", "default_mcps": null}, "skip", {"language": "go"}])");
  auto presets = adapter_.list_presets();
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_FALSE(presets[0].language);
  EXPECT_TRUE(presets[0].default_mcps.empty());
  EXPECT_EQ(presets[1].name, "");

  // Only phases that are in progress and are gate phases count. intake_brief is in progress but
  // not a gate, architecture is completed, and 5 is not an object, which leaves prd.
  answer(R"({"project": {"slug": "demo", "name": "Demo", "local_path": "/p"}, "phases": [
      {"phase": "prd", "status": "in_progress", "agent": "pm", "artifact_path": "a", "started_at": "t", "extra": 1},
      {"phase": "intake_brief", "status": "in_progress"}, {"phase": "architecture", "status": "completed"}, 5]})");
  auto gates = adapter_.list_gates("demo");
  ASSERT_EQ(gates.size(), 1u);
  // Each gate keeps only phase, agent, artifact_path and started_at. The status and the unknown
  // "extra" field are dropped.
  EXPECT_EQ(gates[0], (Json{{"phase", "prd"}, {"agent", "pm"}, {"artifact_path", "a"}, {"started_at", "t"}}));
  EXPECT_EQ(adapter_.get_project("demo")->local_path, "/p");
}

TEST_F(RecordedAdapterTest, TakeoverFailureCarriesTheToolsStructuredFields) {
  struct Case {
    std::string out, err;
    std::string message;
    std::optional<Json> details;
  };
  // The message comes from the first source that is present: the object's "error", then the
  // trimmed standard error, then the raw standard output, then "takeover failed". Details keep
  // only the non-empty code, hint and stderr, and they are absent when no line parses as an
  // object. In case one, "private repo" beats the stderr "e" and only code survives. In case two,
  // "why" is used. In case three, "[1]" is not an object.
  const Case cases[] = {
      {"cloning\n{\"error\": \"private repo\", \"code\": \"auth_required\", \"hint\": \"\", \"stderr\": \"\"}\n", "e",
       "bmad takeover failed: private repo", Json{{"code", "auth_required"}}},
      {"{\"code\": \"x\", \"hint\": \"h\", \"stderr\": \"s\"}\n{broken\n", "  why  ", "bmad takeover failed: why",
       Json{{"code", "x"}, {"hint", "h"}, {"stderr", "s"}}},
      {"[1]\nplain words", "", "bmad takeover failed: [1]\nplain words", std::nullopt},
      {"", "", "bmad takeover failed: takeover failed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    answer(c.out, 4, c.err);
    auto e = framework_error_of([&] { adapter_.takeover_project({.name = "N"}); });
    EXPECT_EQ(e.what(), c.message);
    EXPECT_EQ(e.returncode(), 4);
    EXPECT_EQ(e.details(), c.details);
  }
  // On success, non-JSON output is wrapped as {"raw": text}, and empty output gives null.
  answer("not json");
  EXPECT_EQ(adapter_.takeover_project({.name = "N"}), (Json{{"raw", "not json"}}));
  answer("");
  EXPECT_TRUE(adapter_.takeover_project({.name = "N"}).is_null());
}

// The value starts with '-' and holds quotes, a newline and non-ASCII bytes. Only the name goes
// into the argument vector; the value goes to standard input with one newline added.
TEST_F(RecordedAdapterTest, SecretValueTravelsOnlyOnStandardInput) {
  env_.unset("FRAMEWORK_TEST_SECRET");
  const std::string value = "-s3cr'et \"v\"\nline two \xc3\xa9";
  answer("");
  adapter_.secrets_set("FRAMEWORK_TEST_SECRET", value);
  auto calls = tool_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (Args{"secrets", "set", "FRAMEWORK_TEST_SECRET"}));
  EXPECT_EQ(calls[0].stdin_text, value + "\n");
  // A successful set also puts the value into this process's environment, and a delete removes it
  // again.
  EXPECT_EQ(core::Env::raw("FRAMEWORK_TEST_SECRET"), value);

  adapter_.secrets_delete("FRAMEWORK_TEST_SECRET");
  EXPECT_FALSE(core::Env::raw("FRAMEWORK_TEST_SECRET"));
  adapter_.secrets_delete("FRAMEWORK_TEST_SECRET");  // never set now: no error

  // On a failure with empty standard error, the message falls back to "secrets set failed". The
  // process environment is left without the variable.
  answer("", 4, "");
  auto e = framework_error_of([&] { adapter_.secrets_set("FRAMEWORK_TEST_SECRET", "v"); });
  EXPECT_STREQ(e.what(), "secrets set failed");
  EXPECT_EQ(e.returncode(), 4);
  EXPECT_FALSE(core::Env::raw("FRAMEWORK_TEST_SECRET"));
  // When standard error has text, the trimmed text becomes the message and the exit code becomes
  // the return code.
  answer("", 6, "keyring locked\n");
  e = framework_error_of([&] { adapter_.secrets_delete("FRAMEWORK_TEST_SECRET"); });
  EXPECT_STREQ(e.what(), "keyring locked");
  EXPECT_EQ(e.returncode(), 6);
  answer("", 2, "");
  // The MCP commands use the same fallback: the command words followed by "failed".
  EXPECT_STREQ(framework_error_of([&] { adapter_.mcp_add("demo", "x"); }).what(), "mcp add failed");
  EXPECT_STREQ(framework_error_of([&] { adapter_.mcp_remove("demo", "x"); }).what(), "mcp remove failed");
}

TEST_F(RecordedAdapterTest, ExportKeepsOnlyExportLinesAndFailureGivesNone) {
  // A line is kept only if it starts at its first column with "export ", space included. The
  // indented B and "exported=1" are dropped, and the trailing carriage return is stripped from C.
  answer("export A='1'\n  export B='2'\nnoise\nexport C='it'\\''s'\r\nexported=1\n");
  EXPECT_EQ(adapter_.secrets_export_lines(), (Args{"export A='1'", "export C='it'\\''s'"}));
  // A non-zero exit discards the output entirely, even lines that are valid.
  answer("export A='1'\n", 1);
  EXPECT_TRUE(adapter_.secrets_export_lines().empty());
}

// A tool that cannot be started raises BmadStartError, not FrameworkError. Because the
// FrameworkError handler comes first, the test would fail if the start error derived from it. The
// message must name the path that failed.
TEST(BmadStart, AToolThatCannotStartIsNotAFrameworkError) {
  BmadAdapter adapter(BmadLocation{"/nonexistent/bmad", std::nullopt});
  EXPECT_THROW(adapter.get_project_status("demo"), BmadStartError);
  try {
    adapter.secrets_export_lines();
    FAIL() << "no error";
  } catch (const FrameworkError&) {
    FAIL() << "must not be a framework error";
  } catch (const BmadStartError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/bmad"), std::string::npos);
  }
}

class Locating : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the three override variables and points PATH at a directory that is never created, so
    // each test finds only what it sets up itself.
    for (const char* name : {"CORVANTIS_BMAD_BIN", "CORVANTIS_BMAD_BUNDLED_DIR", "CORVANTIS_NODE_BIN"}) env_.unset(name);
    env_.set("PATH", (dir_.path() / "empty-path").string());
  }
  testing::ScopedEnv env_;
  testing::TempDir dir_;
};

// The checks run from the lowest priority to the highest. First, neither PATH nor the given
// directory has a tool. Then the given directory has one. Then PATH has one. Finally each override
// is set in turn.
TEST_F(Locating, OrderOfTheSources) {
  const auto own = dir_.path() / "own";
  testing::write_text(own / "bmad", "#!/bin/sh\n");
  // dir_ itself holds no bmad and PATH is empty, so the bare name comes back as the last resort.
  EXPECT_EQ(locate_bmad(dir_.path()).tool, "bmad");  // nothing anywhere
  ::chmod((own / "bmad").c_str(), 0755);
  EXPECT_EQ(locate_bmad(own).tool, (own / "bmad").string());  // the embedded stand-in beside the backend

  testing::write_text(dir_.path() / "on-path" / "bmad", "#!/bin/sh\n");
  ::chmod((dir_.path() / "on-path" / "bmad").c_str(), 0755);
  env_.set("PATH", (dir_.path() / "on-path").string());
  // A tool found on PATH is reported as the bare name, not its full path.
  EXPECT_EQ(locate_bmad(own).tool, "bmad");  // PATH wins over the embedded one

  // An override that points at no file is ignored, and the search goes on to the next source.
  env_.set("CORVANTIS_BMAD_BIN", (dir_.path() / "missing").string());
  EXPECT_EQ(locate_bmad(own).tool, "bmad");
  testing::write_text(dir_.path() / "bundle" / "cli.js", "");
  env_.set("CORVANTIS_BMAD_BUNDLED_DIR", (dir_.path() / "bundle").string());
  // A bundle directory that holds cli.js wins over PATH.
  EXPECT_EQ(locate_bmad(own).tool, (dir_.path() / "bundle" / "cli.js").string());
  env_.set("CORVANTIS_BMAD_BIN", (own / "bmad").string());
  // An override that points at an existing file wins over everything.
  EXPECT_EQ(locate_bmad(own).tool, (own / "bmad").string());
}

// Skipped when node is not found in the standard directories. The script writes its own arguments,
// minus the runtime, to RECORD_FILE and prints an empty list.
TEST_F(Locating, ScriptFormRunsUnderTheNodeRuntime) {
  env_.set("PATH", "/usr/local/bin:/usr/bin:/bin");
  auto node = core::which("node");
  if (!node) GTEST_SKIP() << "no node on this machine";
  const auto bundle = dir_.path() / "bundle";
  testing::write_text(bundle / "cli.js",
                      "require('fs').writeFileSync(process.env.RECORD_FILE, JSON.stringify(process.argv.slice(1)));\n"
                      "process.stdout.write('[]');\n");
  env_.set("CORVANTIS_BMAD_BUNDLED_DIR", bundle.string());
  env_.set("CORVANTIS_NODE_BIN", node->string());
  env_.set("RECORD_FILE", (dir_.path() / "argv.json").string());
  BmadAdapter adapter(locate_bmad(dir_.path()));
  // bin_path reports the script, not the runtime that runs it.
  EXPECT_EQ(adapter.bin_path(), (bundle / "cli.js").string());
  EXPECT_EQ(adapter.invocation().command_line({"projects", "--json"}),
            (Args{node->string(), (bundle / "cli.js").string(), "projects", "--json"}));
  EXPECT_TRUE(adapter.list_projects({}).empty());
  std::ifstream recorded(dir_.path() / "argv.json");
  // The arguments the script recorded match the command line built above, minus the runtime.
  EXPECT_EQ(Json::parse(recorded), (Json{(bundle / "cli.js").string(), "projects", "--json"}));

  // A runtime is used only for a script.
  BmadAdapter binary(BmadLocation{"/opt/bmad", node->string()});
  EXPECT_EQ(binary.invocation().command_line({"x"}), (Args{"/opt/bmad", "x"}));
}

}  // namespace
}  // namespace corvantis::framework
