#include <gtest/gtest.h>

#include "corvantis/core/files.h"
#include "fakes/test_support.h"

namespace corvantis::core {
namespace {

namespace fs = std::filesystem;

// A project root with a file, a sub-directory, a sibling whose name extends the root's, and links
// that lead inside and outside.
class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "project";
    outside_ = dir_ / "project-other";
    fs::create_directories(root_ / "src");
    fs::create_directories(outside_);
    testing::write_text(root_ / "src/main.cpp", "x");
    testing::write_text(outside_ / "secret", "s");
    fs::create_symlink(outside_, root_ / "to_outside");
    fs::create_symlink(outside_ / "not-yet", root_ / "dangling_out");
    fs::create_symlink("src", root_ / "to_src");
    fs::create_symlink(root_ / "loop_b", root_ / "loop_a");
    fs::create_symlink(root_ / "loop_a", root_ / "loop_b");
  }
  testing::TempDir dir_;
  fs::path root_, outside_;
};

TEST_F(ConfineTest, InsideOrEqualIsAccepted) {
  const std::pair<fs::path, fs::path> cases[] = {
      {"src/main.cpp", root_ / "src/main.cpp"},
      {"", root_},
      {".", root_},
      {"src/../src/./main.cpp", root_ / "src/main.cpp"},
      {"to_src/main.cpp", root_ / "src/main.cpp"},        // link resolved, still inside
      {"new/dir/file.txt", root_ / "new/dir/file.txt"},  // does not exist yet
      {"new/../src/x", root_ / "src/x"},
      {root_ / "src", root_ / "src"},  // absolute inside
  };
  for (const auto& [candidate, expected] : cases) {
    auto got = confine(root_, candidate);
    ASSERT_TRUE(got) << candidate;
    EXPECT_EQ(*got, expected) << candidate;
  }
}

TEST_F(ConfineTest, EscapesAreRefused) {
  const fs::path cases[] = {
      "..",
      "../project-other/secret",  // sibling sharing the root's name as a prefix
      outside_ / "secret",        // absolute outside
      "/etc/passwd",
      "to_outside/secret",        // link to a directory outside
      "dangling_out",             // dangling link to a file outside
      "missing/../to_outside/secret",  // ".." out of a missing part must not skip the link check
      "new/../../project-other",
      "loop_a/x",                 // link loop
      fs::path(std::string("src\0/../../etc", 13)),
  };
  for (const auto& candidate : cases) EXPECT_EQ(confine(root_, candidate), std::nullopt) << candidate;
}

TEST_F(ConfineTest, RootIsCanonicalisedAndMustExist) {
  fs::create_symlink(root_, dir_ / "root_link");
  auto got = confine(dir_ / "root_link", "src/main.cpp");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, root_ / "src/main.cpp");
  EXPECT_EQ(confine(dir_ / "no-such-root", "x"), std::nullopt);
}

TEST(IsWithinTest, ComparesComponentsNotStrings) {
  struct Case {
    fs::path root, path;
    bool within;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},     {"/a/b", "/a/b/", true},   {"/a/b/", "/a/b/c", true}, {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},      {"/a/b", "/a/b/../c", false}, {"/", "/anything", true}, {"a", "a/b", true},
      {"a", "/a/b", false},       {".", "x", true},          {".", "../x", false},      {"a", "a/../../b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_within(c.root, c.path), c.within) << c.root << " " << c.path;
}

}  // namespace
}  // namespace corvantis::core
