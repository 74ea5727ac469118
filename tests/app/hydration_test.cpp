/*
 * Tests cover how startup hydration fills secrets into the real process environment, using
 * parse_export_line, wanted_secret_names and hydrate_provider_keys. A value already set and
 * non-empty in the environment wins, then the keyring's export lines, then the env file. Only
 * names on the wanted list are taken from the keyring: first six fixed names, then the catalog's
 * names, then valid MCP placeholder names, each once. Every source failure is logged to stdout and
 * hydration goes on; log lines name variables, never values. The fixture saves and clears each
 * touched variable before a test and restores it afterwards.
 */
#include "corvantis/app/hydration.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/scoped_env.h"
#include "corvantis/connections/catalog.h"
#include "corvantis/core/env.h"
#include "corvantis/mcp/config.h"
#include "fakes/test_support.h"

namespace corvantis::app {
namespace {

using core::Env;

// A null name marks a line the parser must reject.
struct ExportCase {
  const char* line;
  const char* name;   // nullptr: the line is ignored
  const char* value;
};

TEST(ParseExportLine, ShapesAndUnquoting) {
  // The cases cover the '\'' shell escape joining quoted pieces, outer whitespace trimmed, a tab
  // after export, an empty value, and '=' inside quotes. An unmatched quote is kept literally.
  // Names that are lowercase or start with a digit are rejected, as are lines missing "export ",
  // missing '=', or commented out.
  const ExportCase cases[] = {
      {"export OPENAI_API_KEY='ab'\\''cd'", "OPENAI_API_KEY", "ab'cd"},
      {"  export  ANTHROPIC_API_KEY=\"sk-x\"  ", "ANTHROPIC_API_KEY", "sk-x"},
      {"export\tGITHUB_TOKEN=plain", "GITHUB_TOKEN", "plain"},
      {"export A1_B=", "A1_B", ""},
      {"export X='a=b'", "X", "a=b"},
      {"export X='only-start", "X", "'only-start"},
      {"export X=\"'\"", "X", "'"},
      {"export lower=1", nullptr, nullptr},
      {"export 1ABC=1", nullptr, nullptr},
      {"exportABC=1", nullptr, nullptr},
      {"ABC=1", nullptr, nullptr},
      {"export ABC", nullptr, nullptr},
      {"# export ABC=1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_export_line(c.line);
    if (!c.name) {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->value, c.value);
  }
}

// Hydration writes the real process environment: each test restores the names it touches.
class HydrationTest : public ::testing::Test {
 protected:
  // Every name is cleared first, so a value found after hydration came from a source given in the
  // test.
  void SetUp() override {
    for (const char* n : kNames) {
      saved_.emplace_back(n, Env::raw(n));
      Env::unset(n);
    }
  }
  // A variable absent before the test is unset again rather than left as an empty string.
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v)
        Env::set(n, *v);
      else
        Env::unset(n);
    }
  }
  // Every variable a test can set must be listed here, otherwise its value would stay in the
  // process for later tests.
  static constexpr const char* kNames[] = {"OPENAI_API_KEY",        "ANTHROPIC_API_KEY",      "GITHUB_TOKEN",
                                           "CORVANTIS_TEST_UNWANTED", "CORVANTIS_TEST_CATALOG", "AZURE_OPENAI_ENDPOINT",
                                           "LINEAR_API_KEY",         "GITLAB_TOKEN",           "JIRA_API_TOKEN",
                                           "DATABASE_URL",           "MCP_TEST_TOKEN"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  testing::TempDir dir_;
};

// OPENAI_API_KEY stays "from-env". The empty ANTHROPIC_API_KEY counts as unset, so the keyring's
// "ab'cd" wins over the file. GITHUB_TOKEN exists only in the file. CORVANTIS_TEST_UNWANTED is
// skipped from the keyring but taken from the file.
TEST_F(HydrationTest, PrecedenceEnvironmentThenKeyringThenFile) {
  Env::set("OPENAI_API_KEY", "from-env");
  Env::set("ANTHROPIC_API_KEY", "");  // empty counts as unset
  HydrationSources sources;
  sources.secrets_export_lines = [] {
    return std::vector<std::string>{"export OPENAI_API_KEY='from-keyring'", "export ANTHROPIC_API_KEY='ab'\\''cd'",
                                    "export CORVANTIS_TEST_UNWANTED='keyring'"};
  };
  auto env_file = dir_ / "env";
  testing::write_text(env_file,
                      "# comment\nANTHROPIC_API_KEY=from-file\nGITHUB_TOKEN=\"gh-file\"\n"
                      "CORVANTIS_TEST_UNWANTED='from-file'\n");
  ::testing::internal::CaptureStdout();
  // The log names the env file as ~/.corvantis/env even though the path passed here is a temporary
  // one.
  hydrate_provider_keys(sources, env_file);
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(Env::raw("OPENAI_API_KEY"), "from-env");
  EXPECT_EQ(Env::raw("ANTHROPIC_API_KEY"), "ab'cd");
  EXPECT_EQ(Env::raw("GITHUB_TOKEN"), "gh-file");
  // Not wanted from the keyring, but the environment file is not filtered.
  EXPECT_EQ(Env::raw("CORVANTIS_TEST_UNWANTED"), "from-file");
  EXPECT_NE(out.find("[hydrate] loaded from keyring: ANTHROPIC_API_KEY\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[hydrate] loaded from ~/.corvantis/env: GITHUB_TOKEN, CORVANTIS_TEST_UNWANTED\n"), std::string::npos)
      << out;
  // Secrets never reach the log.
  EXPECT_EQ(out.find("ab'cd"), std::string::npos);
  EXPECT_EQ(out.find("gh-file"), std::string::npos);
}

TEST_F(HydrationTest, CatalogNamesAreWantedAndFailuresAreLogged) {
  HydrationSources sources;
  sources.catalog_secret_names = [] { return std::vector<std::string>{"CORVANTIS_TEST_CATALOG"}; };
  sources.secrets_export_lines = [] { return std::vector<std::string>{"export CORVANTIS_TEST_CATALOG=yes"}; };
  ::testing::internal::CaptureStdout();
  // A missing env file is silent: the only log line is the keyring load.
  hydrate_provider_keys(sources, dir_ / "missing-env");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[hydrate] loaded from keyring: CORVANTIS_TEST_CATALOG\n");
  EXPECT_EQ(Env::raw("CORVANTIS_TEST_CATALOG"), "yes");

  Env::unset("CORVANTIS_TEST_CATALOG");
  // Both sources throwing are logged in order, catalog then secrets, and the call itself does not
  // throw.
  sources.catalog_secret_names = []() -> std::vector<std::string> { throw std::runtime_error("catalog broken"); };
  sources.secrets_export_lines = []() -> std::vector<std::string> { throw std::runtime_error("keyring locked"); };
  ::testing::internal::CaptureStdout();
  hydrate_provider_keys(sources, dir_ / "missing-env");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[hydrate] catalog enumeration failed: catalog broken\n[hydrate] secrets export failed: keyring locked\n");
}

// The sources the assembly passes: the provider catalog's names and the MCP files' placeholders.
TEST_F(HydrationTest, EveryCatalogSecretIsWantedAfterTheFixedSix) {
  HydrationSources sources;
  // With only catalog names: the fixed six come first, in this order, and every catalog name
  // appears once, including any that repeat a fixed one.
  sources.catalog_secret_names = connections::all_secret_names;
  const std::vector<std::string> wanted = wanted_secret_names(sources);
  const std::vector<std::string> fixed{"GITHUB_TOKEN",         "OPENAI_API_KEY",       "ANTHROPIC_API_KEY",
                                       "AZURE_OPENAI_API_KEY", "GOOGLE_CLOUD_PROJECT", "AZURE_OPENAI_ENDPOINT"};
  ASSERT_GE(wanted.size(), fixed.size());
  EXPECT_EQ(std::vector<std::string>(wanted.begin(), wanted.begin() + 6), fixed);
  for (const std::string& name : connections::all_secret_names())
    EXPECT_EQ(std::count(wanted.begin(), wanted.end(), name), 1) << name;
  EXPECT_EQ(wanted.size(), 13u);  // the six plus the catalog's seven others, each once

  // Three catalog names come from the keyring; the unwanted name is neither loaded nor logged.
  sources.secrets_export_lines = [] {
    return std::vector<std::string>{"export LINEAR_API_KEY='lin_x'", "export GITLAB_TOKEN='glpat'",
                                    "export JIRA_API_TOKEN='ji'", "export CORVANTIS_TEST_UNWANTED='no'"};
  };
  ::testing::internal::CaptureStdout();
  hydrate_provider_keys(sources, dir_ / "missing-env");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[hydrate] loaded from keyring: LINEAR_API_KEY, GITLAB_TOKEN, JIRA_API_TOKEN\n");
  EXPECT_EQ(Env::raw("LINEAR_API_KEY"), "lin_x");
  EXPECT_EQ(Env::raw("JIRA_API_TOKEN"), "ji");
  EXPECT_FALSE(Env::raw("CORVANTIS_TEST_UNWANTED"));
}

// The MCP names come after the catalog ones. GITHUB_TOKEN and LINEAR_API_KEY are already present,
// DATABASE_URL is given twice, and four names are not valid variable names. That leaves 13 + 1 =
// 14, with DATABASE_URL last.
TEST_F(HydrationTest, McpNamesJoinTheWantedOnesOnceAndOnlyWhenTheyAreVariableNames) {
  HydrationSources sources;
  sources.catalog_secret_names = connections::all_secret_names;
  sources.mcp_secret_names = [] {
    return std::vector<std::string>{"DATABASE_URL", "GITHUB_TOKEN", "LINEAR_API_KEY", "lower", "1ST", "A-B", "", "DATABASE_URL"};
  };
  const std::vector<std::string> wanted = wanted_secret_names(sources);
  EXPECT_EQ(wanted.size(), 14u);
  EXPECT_EQ(wanted.back(), "DATABASE_URL");
  for (const char* refused : {"lower", "1ST", "A-B", ""})
    EXPECT_EQ(std::find(wanted.begin(), wanted.end(), refused), wanted.end()) << refused;

  // A failing MCP source is logged and leaves the catalog's names wanted.
  sources.mcp_secret_names = []() -> std::vector<std::string> { throw std::runtime_error("unreadable"); };
  sources.secrets_export_lines = [] {
    return std::vector<std::string>{"export DATABASE_URL='postgres://x'", "export LINEAR_API_KEY='lin'"};
  };
  ::testing::internal::CaptureStdout();
  hydrate_provider_keys(sources, dir_ / "missing-env");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[hydrate] MCP secret names failed: unreadable\n[hydrate] loaded from keyring: LINEAR_API_KEY\n");
  // With the MCP source failed, DATABASE_URL is no longer wanted, so its keyring value is ignored.
  EXPECT_FALSE(Env::raw("DATABASE_URL"));
}

TEST_F(HydrationTest, APlaceholderInTheUsersMcpFileLoadsItsSecretFromTheKeyring) {
  testing::ScopedEnv env;
  env.set("HOME", dir_.path().string());
  env.unset("USERPROFILE");
  // These are cleared, leaving the temporary HOME as the place the MCP file below is written and
  // read.
  env.unset("CORVANTIS_CONFIG_DIR");
  // Placeholders in both args and env are found, so both secrets become wanted and load in keyring
  // order.
  testing::write_text(dir_ / ".corvantis" / "mcp-servers.json", R"({"mcpServers": {"db": {
      "command": "db-server", "args": ["--token=${MCP_TEST_TOKEN}"], "env": {"DSN": "${DATABASE_URL}"}}}})");
  HydrationSources sources;
  sources.catalog_secret_names = connections::all_secret_names;
  sources.mcp_secret_names = mcp::referenced_secret_names;
  sources.secrets_export_lines = [] {
    return std::vector<std::string>{"export DATABASE_URL='postgres://db'", "export MCP_TEST_TOKEN='t0k'"};
  };
  ::testing::internal::CaptureStdout();
  hydrate_provider_keys(sources, dir_ / "missing-env");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[hydrate] loaded from keyring: DATABASE_URL, MCP_TEST_TOKEN\n");
  EXPECT_EQ(Env::raw("DATABASE_URL"), "postgres://db");
  EXPECT_EQ(Env::raw("MCP_TEST_TOKEN"), "t0k");
}

TEST_F(HydrationTest, AbsentSourcesLogNothing) {
  ::testing::internal::CaptureStdout();
  // Default sources have no functions set and the env file is missing, so nothing at all is
  // logged.
  hydrate_provider_keys(HydrationSources{}, dir_ / "missing-env");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(HydrationTest, UnreadableEnvFileIsLoggedAndStartUpGoesOn) {
  auto env_file = dir_ / "env";
  // With these bytes the read of the file fails. The failure is logged by prefix and no variable
  // from the file is set.
  testing::write_text(env_file, "GITHUB_TOKEN=\xff\xfe\n");
  ::testing::internal::CaptureStdout();
  hydrate_provider_keys(HydrationSources{}, env_file);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[hydrate] ~/.corvantis/env read failed: ", 0), 0u) << out;
  EXPECT_FALSE(Env::raw("GITHUB_TOKEN"));
}

}  // namespace
}  // namespace corvantis::app
