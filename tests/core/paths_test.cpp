/*
 * Checks home and config directory lookup. SetUp unsets HOME, USERPROFILE and
 * CORVANTIS_CONFIG_DIR, so each test starts with none of them set.
 */
#include "corvantis/core/paths.h"

#include <gtest/gtest.h>

#include "core/scoped_env.h"

namespace corvantis::core {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "USERPROFILE", "CORVANTIS_CONFIG_DIR"}) env_.unset(name);
  }
  testing::ScopedEnv env_;
};

// home_dir tries HOME, then USERPROFILE, then "."; home_dir_from_home_only skips USERPROFILE.
TEST_F(PathsTest, HomeFallsBackThroughUserProfileToCurrentDirectory) {
  EXPECT_EQ(home_dir(), ".");
  EXPECT_EQ(home_dir_from_home_only(), ".");

  env_.set("USERPROFILE", "/profile");
  EXPECT_EQ(home_dir(), "/profile");
  EXPECT_EQ(home_dir_from_home_only(), ".");

  env_.set("HOME", "");  // empty counts as unset
  EXPECT_EQ(home_dir(), "/profile");

  env_.set("HOME", "/home/user");
  EXPECT_EQ(home_dir(), "/home/user");
  EXPECT_EQ(home_dir_from_home_only(), "/home/user");
  EXPECT_EQ(corvantis_home(), "/home/user/.corvantis");
}

TEST_F(PathsTest, ConfigDirOverrideIsUsedAsIs) {
  env_.set("HOME", "/home/user");
  EXPECT_EQ(config_dir(), "/home/user/.corvantis");
  env_.set("CORVANTIS_CONFIG_DIR", "/etc/corvantis-test");
  EXPECT_EQ(config_dir(), "/etc/corvantis-test");
  EXPECT_EQ(corvantis_home(), "/home/user/.corvantis");  // the fixed location ignores the override
  // An empty override counts as unset, so config_dir goes back to the default under HOME.
  env_.set("CORVANTIS_CONFIG_DIR", "");
  EXPECT_EQ(config_dir(), "/home/user/.corvantis");
}

}  // namespace
}  // namespace corvantis::core
