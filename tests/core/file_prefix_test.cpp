// Reading the start of a file without following links, and resolving a path that leaves its root.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "corvantis/core/files.h"
#include "fakes/test_support.h"

namespace corvantis::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Returns the errno value carried by the system_error that read_file_prefix throws for path, or 0
// if it returns normally. The limit of 100 does not matter, since only the error is looked at.
int error_of(const fs::path& path) {
  try {
    read_file_prefix(path, 100);
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

// With limit 4 the data is cut to 0123, while size still reports all 10 bytes. A limit larger than
// the file returns all of it.
TEST(FilePrefixTest, ReadsUpToTheLimitAndReportsTheWholeSize) {
  TempDir dir;
  write_text(dir / "a.txt", "0123456789");
  FilePrefix prefix = read_file_prefix(dir / "a.txt", 4);
  EXPECT_TRUE(prefix.regular);
  EXPECT_EQ(prefix.data, "0123");
  EXPECT_EQ(prefix.size, 10u);
  EXPECT_EQ(read_file_prefix(dir / "a.txt", 100).data, "0123456789");
}

TEST(FilePrefixTest, NeverFollowsALinkAnywhereOnThePath) {
  TempDir dir, elsewhere;
  write_text(elsewhere / "secret.txt", "secret");
  fs::create_directory(dir / "real");
  write_text(dir / "real/a.txt", "a");
  fs::create_symlink(elsewhere.path(), dir / "swapped");
  fs::create_symlink(elsewhere / "secret.txt", dir / "final");
  // For a link in the middle of the path, either ELOOP or ENOTDIR is accepted.
  const int swapped = error_of(dir / "swapped/secret.txt");  // a directory replaced by a link
  EXPECT_TRUE(swapped == ELOOP || swapped == ENOTDIR) << swapped;
  EXPECT_EQ(error_of(dir / "final"), ELOOP);                // the file itself replaced by a link
  EXPECT_EQ(error_of(dir / "missing.txt"), ENOENT);
  EXPECT_EQ(error_of(dir / "real/a.txt/x"), ENOTDIR);
  // A relative path is refused with EINVAL rather than resolved against the working directory.
  EXPECT_EQ(error_of(fs::path("relative.txt")), EINVAL);
}

TEST(FilePrefixTest, SomethingOtherThanAFileIsNotOpened) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // opening it for reading would wait for a writer
  // A FIFO, a directory and a device each come back as not regular with empty data, not as an
  // error.
  for (const fs::path& path : {dir / "pipe", dir.path(), fs::path("/dev/zero")}) {
    FilePrefix prefix = read_file_prefix(path, 100);
    EXPECT_FALSE(prefix.regular) << path;
    EXPECT_EQ(prefix.data, "") << path;
  }
}

// resolve_path follows links and .. even when they leave the root, so out/x/../y ends at
// outside/y. confine gives nullopt for that same escape, and a root that does not exist also gives
// nullopt.
TEST(ResolvePathTest, ShowsWhereAPathLeadsEvenOutsideTheRoot) {
  TempDir root, outside;
  fs::create_symlink(outside.path(), root / "out");
  EXPECT_EQ(resolve_path(root.path(), "out/x/../y"), outside / "y");
  // The path need not exist: a/b resolves under the root without being created.
  EXPECT_EQ(resolve_path(root.path(), "a/b"), root / "a/b");
  EXPECT_EQ(resolve_path(root / "missing", "a"), std::nullopt);
  EXPECT_EQ(confine(root.path(), "out/y"), std::nullopt);
}

}  // namespace
}  // namespace corvantis::core
