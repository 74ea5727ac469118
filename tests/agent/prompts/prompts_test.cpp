/*
 * Tests the prompt builders. project_context_block is run against projects that a BmadAdapter
 * creates in a temporary HOME. shell_examples_block is driven by CORVANTIS_FORCE_OS. The language
 * helpers map a code to a name, a directive and an inline hint. The fixture must set up the
 * environment before create() is called, because project creation and context building both read
 * from it.
 */
#include "corvantis/agent/prompts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/scoped_env.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/framework/bmad_invocation.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Prompts for projects created by the stand-in framework tool in a temporary home.
class PromptsTest : public ::testing::Test {
 protected:
  // The adapter runs the bmad executable in the bin directory beside the test binary's parent
  // directory. HOME points at the temporary directory, and USERPROFILE, DBUS_SESSION_BUS_ADDRESS
  // and CORVANTIS_FORCE_OS are cleared so values inherited from the shell that runs the tests
  // cannot change the output.
  PromptsTest()
      : adapter_(framework::BmadLocation{(framework::own_executable_dir().parent_path() / "bin" / "bmad").string(),
                                         std::nullopt}) {
    env_.set("HOME", home_.path().string());
    env_.unset("USERPROFILE");
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    env_.unset("CORVANTIS_FORCE_OS");
  }
  // Creates a project named after its own directory under HOME, without git, and returns that
  // directory.
  fs::path create(const std::string& name) {
    framework::CreateProjectOptions options;
    options.path = (home_.path() / name).string();
    options.name = name;
    options.git_init = false;
    adapter_.create_project(options);
    return home_.path() / name;
  }

  testing::TempDir home_;
  testing::ScopedEnv env_;
  framework::BmadAdapter adapter_;
};

// A slug alone is not enough: without a root, the block is the same home-workspace sentence as
// with no project at all.
TEST_F(PromptsTest, WithoutAProjectTheContextIsTheHomeWorkspaceSentence) {
  const std::string expected =
      "Current project: none. You're in the home workspace. Suggest `Start new project` or `Takeover existing` if "
      "the user describes a build.";
  EXPECT_EQ(project_context_block(std::nullopt, std::nullopt, adapter_), expected);
  EXPECT_EQ(project_context_block("demo", std::nullopt, adapter_), expected);
}

TEST_F(PromptsTest, ProjectContextCarriesPathsPhasesAgentsFileAndStackDecision) {
  fs::path root = create("shop");
  // The 20000 extra characters check that AGENTS.md is copied in whole, with no truncation.
  std::string agents_md = "# Conventions\nUse tabs.\n" + std::string(20000, 'x');  // no size limit
  testing::write_text(root / "AGENTS.md", agents_md);
  testing::write_text(root / "_bmad-output" / "stack-decision.json", "{\"preset\": \"node\"}");

  std::string block = project_context_block("shop", root.string(), adapter_);
  std::vector<std::string> lines = core::split(block, '\n');
  // The first five lines come in a fixed order: slug, root, artifact directory, persona directory,
  // then the heading of the per-phase path list.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Current project slug: shop");
  EXPECT_EQ(lines[1], "Project root: " + root.string());
  EXPECT_EQ(lines[2], "Artifact directory (where you write PRD / UX / architecture / etc.): _bmad-output");
  EXPECT_EQ(lines[3], "Persona / role guidance directory (read these before each phase): _bmad/bmm/agents");
  EXPECT_EQ(lines[4], "Canonical artifact paths per phase:");
  EXPECT_NE(block.find("\n  - prd: _bmad-output/prd.md\n"), std::string::npos);
  // AGENTS.md gets its own section after a blank line, and stack-decision.json is the last
  // section, so the block ends with that file's text.
  EXPECT_NE(block.find("\n\n## AGENTS.md (project conventions)\n" + agents_md), std::string::npos);
  EXPECT_TRUE(block.ends_with("\n\n## stack-decision.json\n{\"preset\": \"node\"}"));
}

// For a slug the adapter does not know, the artifact directory falls back to the root itself
// ("."), and the persona line is left out.
TEST_F(PromptsTest, AnUnknownProjectFallsBackToTheRootAndDropsFrameworkLines) {
  fs::path root = home_.path() / "loose";
  fs::create_directories(root);
  // The 0xff byte makes the file invalid UTF-8, so its whole section is dropped rather than partly
  // included.
  testing::write_text(root / "AGENTS.md", std::string("bad \xff utf-8"));
  std::string block = project_context_block("ghost", root.string(), adapter_);
  EXPECT_NE(block.find("Artifact directory (where you write PRD / UX / architecture / etc.): .\n"), std::string::npos);
  EXPECT_EQ(block.find("Persona"), std::string::npos);
  EXPECT_EQ(block.find("AGENTS.md"), std::string::npos);  // unreadable as UTF-8: dropped
}

TEST(ShellExamples, ForcedOperatingSystemTable) {
  testing::ScopedEnv env;
  struct Case {
    const char* forced;
    bool windows;
  };
  // " Windows " counts as Windows, so the forced value is compared after trimming and ignoring
  // case. "darwin", which only contains "win", does not count. An empty value gives the POSIX
  // block.
  for (Case c : {Case{"win32", true}, Case{" Windows ", true}, Case{"win", true}, Case{"darwin", false},
                 Case{"linux", false}, Case{"bsd", false}, Case{"", false}}) {
    SCOPED_TRACE(c.forced);
    env.set("CORVANTIS_FORCE_OS", c.forced);
    std::string block = shell_examples_block();
    if (c.windows) {
      EXPECT_TRUE(block.starts_with("### Shell command examples (Windows / PowerShell) ###\n"
                                    "You're on Windows. Default shell is PowerShell 7 (pwsh). DO NOT emit POSIX\n"
                                    "commands; they fail or behave differently here.\n"));
      EXPECT_NE(block.find("Get-ChildItem -Force"), std::string::npos);
      EXPECT_TRUE(block.ends_with("do not silently translate to bash equivalents."));
    } else {
      EXPECT_TRUE(block.starts_with("### Shell command examples (POSIX) ###\nYou're on macOS or Linux. Default "
                                    "shell is bash/zsh.\n  - List files:"));
      EXPECT_NE(block.find("rg <pattern>  (or grep -r if rg is missing)"), std::string::npos);
    }
  }
}

// Region and case are ignored, so "es-AR" and "ES" both give Spanish. Any other code, including
// "fr", "pt" and the empty string, falls back to English. The directive heading repeats the name
// in upper case.
TEST(Language, NamesDirectiveAndHint) {
  EXPECT_EQ(language_code_to_name("es-AR"), "Spanish (neutral Latin-American Spanish; no regional slang)");
  EXPECT_EQ(language_code_to_name("ES"), "Spanish (neutral Latin-American Spanish; no regional slang)");
  EXPECT_EQ(language_code_to_name("fr"), "English");
  EXPECT_EQ(language_code_to_name(""), "English");
  EXPECT_TRUE(language_directive("es-AR").starts_with(
      "### CRITICAL: OUTPUT LANGUAGE = SPANISH (NEUTRAL LATIN-AMERICAN SPANISH; NO REGIONAL SLANG) ###\n"));
  EXPECT_NE(language_directive("pt").find("MUST be in English."), std::string::npos);
  EXPECT_EQ(inline_language_hint("en"), "[Reply in English. Keep code/paths/identifiers as-is.]");
}

}  // namespace
}  // namespace corvantis::agent
