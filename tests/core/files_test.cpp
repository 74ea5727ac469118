/*
 * Checks read_file, read_file_if_exists and atomic_write inside a fresh TempDir for each test. The
 * atomic_write tests check its contract from outside. The target holds either the old or the new
 * bytes, no temporary file stays in the directory, and the requested mode holds whatever the
 * umask. A failure leaves existing data as it was.
 */
#include "corvantis/core/files.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "fakes/test_support.h"

namespace corvantis::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Returns the permission bits, including setuid, setgid and sticky; a failed stat is reported to
// gtest and gives 0 from the zeroed struct.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Counts directory entries; used to show that no temporary file was left beside the target.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class FilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(FilesTest, ReadFileReturnsBytesOrNamesThePath) {
  // Five bytes including a NUL and 0xFF, built with an explicit length so the NUL does not end the
  // string.
  const std::string bytes("a\0b\xFF\n", 5);
  testing::write_text(dir_ / "f", bytes);
  EXPECT_EQ(read_file(dir_ / "f"), bytes);
  EXPECT_EQ(read_file_if_exists(dir_ / "f"), bytes);

  try {
    read_file(dir_ / "missing");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    // The error message must also name the path that failed.
    EXPECT_THAT(e.what(), HasSubstr((dir_ / "missing").string()));
  }
  EXPECT_EQ(read_file_if_exists(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(read_file_if_exists(dir_.path()), std::nullopt);  // a directory
}

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "state.json";
  atomic_write(target, "first");
  atomic_write(target, "second, longer");
  EXPECT_EQ(read_file(target), "second, longer");
  atomic_write(target, "");
  EXPECT_EQ(read_file(target), "");
  // After three writes, the last one empty, only state.json remains.
  EXPECT_EQ(entries_in(dir_.path()), 1u);
}

TEST_F(FilesTest, AtomicWriteSetsModeWhateverTheUmask) {
  // A umask of 0077 would reduce 0644 to 0600, so getting exactly 0644 shows the mode is set
  // explicitly.
  mode_t old = ::umask(0077);
  atomic_write(dir_ / "public", "x", {.mode = 0644});
  ::umask(0);
  atomic_write(dir_ / "new/secret/auth.json", "token", {.mode = 0600, .sync = false});
  ::umask(old);
  EXPECT_EQ(mode_of(dir_ / "public"), 0644u);
  EXPECT_EQ(mode_of(dir_ / "new/secret/auth.json"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "new"), 0700u);  // created parents of a private file are private
  EXPECT_EQ(mode_of(dir_ / "new/secret"), 0700u);

  atomic_write(dir_ / "open/notes.md", "x", {.mode = 0644});
  // Parents created for a 0644 file get 0755 minus the restored umask; for example, a umask of 022
  // gives 0755.
  EXPECT_EQ(mode_of(dir_ / "open"), 0755u & ~static_cast<unsigned>(old));
}

TEST_F(FilesTest, AtomicWriteFailureLeavesTargetUntouched) {
  // The target is a directory: the rename fails after the temporary file was written.
  fs::create_directory(dir_ / "taken");
  testing::write_text(dir_ / "taken/inner", "keep");
  EXPECT_THROW(atomic_write(dir_ / "taken", "data"), std::system_error);
  EXPECT_EQ(read_file(dir_ / "taken/inner"), "keep");
  // Only taken is left, so the temporary file was removed after the failed rename.
  EXPECT_EQ(entries_in(dir_.path()), 1u);

  testing::write_text(dir_ / "file", "x");
  EXPECT_THROW(atomic_write(dir_ / "file/child", "data"), std::system_error);  // parent is a file
  // With create_parents false, a missing parent is an error and the directory is not created.
  EXPECT_THROW(atomic_write(dir_ / "none/child", "data", {.create_parents = false}), std::system_error);
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(FilesTest, AtomicWriteReplacesASymlinkNotItsTarget) {
  testing::write_text(dir_ / "elsewhere", "original");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
  // The link itself is replaced by a regular file, and the file it pointed to keeps original.
  atomic_write(dir_ / "link", "new");
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "original");
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read_file(dir_ / "link"), "new");
}

// A reader loops while the main thread alternates 200 writes of the two versions. The versions
// differ in both length and letter, so a partly overwritten or truncated file cannot pass as
// either one.
TEST_F(FilesTest, ReadersNeverSeeAMixedFile) {
  const fs::path target = dir_ / "shared";
  const std::string a(200000, 'a'), b(100000, 'b');
  atomic_write(target, a);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done) {
      auto text = read_file_if_exists(target);
      if (!text || (*text != a && *text != b)) ++mixed;
    }
  });
  for (int i = 0; i < 200; ++i) atomic_write(target, i % 2 ? a : b, {.sync = false});
  done = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace corvantis::core
