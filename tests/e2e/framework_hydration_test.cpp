// Start-up hydration of the real backend from the secret store of the embedded stand-in tool, which
// the backend finds beside its own executable.
#include <gtest/gtest.h>

#include <filesystem>

#include "corvantis/core/process.h"
#include "fakes/backend_process.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;

std::string standin_tool() {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "bmad").string();
}

// Stores a secret with the stand-in under `home`, as a user of an earlier run did.
void store_secret(const fs::path& home, const std::string& name, const std::string& value) {
  core::ProcessOptions options;
  options.argv = {standin_tool(), "secrets", "set", name};
  options.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "BMAD_SECRETS_PROVIDER=keyring"};
  options.stdin_data = value + "\n";
  options.timeout = std::chrono::seconds(60);
  auto result = core::run_process(options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

TEST(FrameworkHydration, KeysStoredByTheStandInReachTheBackendAtStartUp) {
  BackendProcess backend(EnvMap{{"PATH", "/usr/bin:/bin"}, {"ANTHROPIC_API_KEY", "from-the-environment"}});
  store_secret(backend.home(), "OPENAI_API_KEY", "sk-'quoted' value");
  store_secret(backend.home(), "ANTHROPIC_API_KEY", "from-the-keyring");
  store_secret(backend.home(), "UNWANTED_NAME", "x");
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  // The environment's own value wins; names outside the wanted set are not loaded.
  EXPECT_TRUE(backend.wait_for_stdout("[hydrate] loaded from keyring: OPENAI_API_KEY\n")) << backend.stdout_text();
  EXPECT_EQ(backend.stdout_text().find("secrets export failed"), std::string::npos);
  EXPECT_EQ(backend.stop(), 0);
}

TEST(FrameworkHydration, AnEmptyStoreLoadsNothingAndFailsNothing) {
  BackendProcess backend(EnvMap{{"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  EXPECT_TRUE(backend.wait_for_stdout("Backend startup complete")) << backend.stdout_text();
  const std::string out = backend.stdout_text();
  EXPECT_EQ(out.find("[hydrate] loaded from keyring"), std::string::npos);
  EXPECT_EQ(out.find("secrets export failed"), std::string::npos);
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace corvantis::testing
