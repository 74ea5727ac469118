/*
 * Checks the process-wide memory store returned by get_store(): which implementation it picks from
 * the environment, where its file lives under HOME, and how reset_store() discards the shared
 * instance. After a reset, the next get_store() opens the store again. The fixture points HOME at
 * a temporary directory, clears the related variables, and resets the store on both construction
 * and destruction, so no test inherits another's instance.
 */
#include "corvantis/agent/store/stores.h"

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "corvantis/agent/store/in_memory_store.h"
#include "corvantis/agent/store/sqlite_memory_store.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

using core::Json;

// The process-wide memory store under a temporary HOME, discarded before and after each test.
class StoresTest : public ::testing::Test {
 protected:
  StoresTest() {
    env.set("HOME", home.path().string());
    env.unset("CORVANTIS_CONFIG_DIR");
    env.unset("CORVANTIS_EMBEDDINGS_MODEL");
    env.unset("CORVANTIS_DISABLE_PERSISTENT_MEMORY");
    reset_store();
  }
  ~StoresTest() override { reset_store(); }

  testing::TempDir home;
  testing::ScopedEnv env;
};

TEST_F(StoresTest, PersistentMemorySurvivesAReopenAndLivesInMemoryDb) {
  get_store()->put({"m"}, "k", Json{{"v", 1}});
  EXPECT_NE(dynamic_cast<SqliteMemoryStore*>(get_store().get()), nullptr);
  // Repeated calls return the same shared instance until reset_store().
  EXPECT_EQ(get_store(), get_store());
  reset_store();
  EXPECT_EQ(get_store()->get({"m"}, "k")->value["v"], 1);
  EXPECT_TRUE(std::filesystem::exists(home / ".corvantis/memory.db"));
}

TEST_F(StoresTest, DisabledPersistentMemoryKeepsNothingAcrossAReopen) {
  // The flag is accepted with surrounding spaces and a capital letter.
  env.set("CORVANTIS_DISABLE_PERSISTENT_MEMORY", " Yes ");
  get_store()->put({"m"}, "k", Json{{"v", 1}});
  EXPECT_NE(dynamic_cast<InMemoryStore*>(get_store().get()), nullptr);
  reset_store();
  EXPECT_FALSE(get_store()->get({"m"}, "k"));
  EXPECT_FALSE(std::filesystem::exists(home / ".corvantis/memory.db"));
}

TEST_F(StoresTest, AFileThatCannotBeOpenedFallsBackToMemoryWithALogLine) {
  // A directory at the database path cannot be opened as a database file, which forces the
  // fallback to an in-memory store; the log line is written to stdout.
  std::filesystem::create_directories(home / ".corvantis/memory.db");
  ::testing::internal::CaptureStdout();
  std::shared_ptr<MemoryStore> store = get_store();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(dynamic_cast<InMemoryStore*>(store.get()), nullptr);
  EXPECT_EQ(out.rfind("[checkpoint] persistent memory store unavailable, falling back: ", 0), 0u) << out;
  store->put({"m"}, "k", 1);
  EXPECT_EQ(store->get({"m"}, "k")->value, 1);
}

TEST_F(StoresTest, IndexIsConfiguredAtOpeningAndABadDimensionFailsBeforeAnyFallback) {
  env.set("CORVANTIS_EMBEDDINGS_MODEL", "openai:text-embedding-3-large");
  env.set("OPENAI_API_KEY", "sk-test");
  env.unset("CORVANTIS_EMBEDDINGS_DIMS");
  ASSERT_TRUE(get_store()->index());
  // With no explicit dimension setting, the index takes a dimension of 3072 from the configured
  // model.
  EXPECT_EQ(get_store()->index()->dims, 3072);
  reset_store();
  env.set("CORVANTIS_EMBEDDINGS_DIMS", "many");
  // A non-numeric dimension makes get_store() throw invalid_argument instead of falling back to
  // memory.
  EXPECT_THROW(get_store(), std::invalid_argument);
}

TEST_F(StoresTest, WarmUpOpensBothStores) {
  // The conversation store is opened once per process; this is the only test of this binary to open it.
  warm_up_stores();
  EXPECT_TRUE(std::filesystem::exists(home / ".corvantis/checkpoints.db"));
  EXPECT_TRUE(std::filesystem::exists(home / ".corvantis/memory.db"));
}

}  // namespace
}  // namespace corvantis::agent
