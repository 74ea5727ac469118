// Attachments as a module: the sanitised name, the stored file and its name claimed exclusively, and
// the uploads folder kept inside the project.
#include "corvantis/orchestrator/upload_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <thread>

#include "corvantis/core/files.h"
#include "corvantis/orchestrator/prd_import.h"
#include "fakes/test_support.h"

namespace corvantis::orchestrator {
namespace {

namespace fs = std::filesystem;

TEST(UploadStoreTest, SanitisedNames) {
  const std::string long_stem(300, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", "passwd"},
      {"r\xc3\xa9sum\xc3\xa9 final.pdf", "r_sum_final.pdf"},
      {"\xef\xac\x81le.txt", "file.txt"},  // the "fi" ligature unfolded by NFKC
      {"...", "upload"},
      {"", "upload"},
      {"__.hidden_", "hidden"},
      {"a\\b:c*d?.md", "a_b_c_d_.md"},
      {"tab\there  two.md", "tab_here_two.md"},
      {"dir/", "upload"},
      {long_stem + ".docx", std::string(175, 'a') + ".docx"},
      {"x." + long_stem, "x." + std::string(178, 'a')},  // an extension too long to keep is cut itself
      {"a" + std::string(180, '.') + std::string(189, 'b'), "a"},  // and a cut never ends in "." or "_"
      {std::string(170, 'a') + "_" + std::string(9, '.') + "_" + long_stem, std::string(170, 'a')},
  };
  for (const auto& [name, safe] : cases) {
    std::string result = sanitize_filename(name);
    EXPECT_EQ(result, safe) << name;
    EXPECT_LE(result.size(), kMaxAttachmentNameChars);
  }
}

TEST(UploadStoreTest, MediaTypeWithoutParameters) {
  EXPECT_EQ(media_type_of("text/plain; charset=utf-8"), "text/plain");
  EXPECT_EQ(media_type_of("  image/png  "), "image/png");
  EXPECT_EQ(media_type_of(""), "application/octet-stream");
  EXPECT_EQ(media_type_of(" ; x=y"), "application/octet-stream");
}

class UploadStoreFilesTest : public ::testing::Test {
 protected:
  fs::path uploads() const { return project_.path() / "_bmad-output" / "uploads"; }
  testing::TempDir project_;
};

TEST_F(UploadStoreFilesTest, AnAttachmentIsStoredUnderATimestampedName) {
  // 2026-04-28T01:48:33.123456Z
  const core::SystemTime when{std::chrono::microseconds(1777340913123456LL)};
  AttachmentResult result = write_attachment(project_.path(), "notes/Design Doc.PDF", std::string("%PDF\0bin", 8),
                                             "application/pdf; name=x", when);
  EXPECT_EQ(result.id, "20260428T014833123456__Design_Doc.PDF");
  EXPECT_EQ(result.rel_path, "_bmad-output/uploads/20260428T014833123456__Design_Doc.PDF");
  EXPECT_EQ(result.path, (uploads() / result.id).string());
  EXPECT_EQ(result.content_type, "application/pdf");
  EXPECT_EQ(result.bytes_written, 8u);
  EXPECT_EQ(core::read_file(result.path), std::string("%PDF\0bin", 8));
  // Nothing else is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(uploads()), fs::directory_iterator()), 1);
}

TEST_F(UploadStoreFilesTest, SameNameAtTheSameMomentGetsDistinctNamesAndNoWriteIsLost) {
  const core::SystemTime when{std::chrono::microseconds(1777340913000001LL)};
  constexpr int kUploads = 8;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<std::string> ids;
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back([&, i] {
      AttachmentResult result = write_attachment(project_.path(), "same.txt", "upload " + std::to_string(i), "", when);
      std::lock_guard lock(mutex);
      ids.insert(result.id);
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kUploads));
  EXPECT_TRUE(ids.count("20260428T014833000001__same.txt"));
  EXPECT_TRUE(ids.count("20260428T014833000001__same.txt.1"));
  EXPECT_TRUE(ids.count("20260428T014833000001__same.txt.7"));
  std::set<std::string> contents;
  for (const std::string& id : ids) contents.insert(core::read_file(uploads() / id));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kUploads));
}

TEST_F(UploadStoreFilesTest, AnExistingNameIsNeverOverwritten) {
  const core::SystemTime when{std::chrono::microseconds(1777340913000002LL)};
  fs::create_directories(uploads());
  const std::string taken = "20260428T014833000002__a.md";
  testing::write_text(uploads() / taken, "first");
  fs::create_symlink(project_.path() / "elsewhere", uploads() / (taken + ".1"));  // a dangling link counts as taken
  AttachmentResult result = write_attachment(project_.path(), "a.md", "second", "", when);
  EXPECT_EQ(result.id, taken + ".2");
  EXPECT_EQ(core::read_file(uploads() / taken), "first");
  EXPECT_FALSE(fs::exists(project_.path() / "elsewhere"));
}

TEST_F(UploadStoreFilesTest, AnOverlongExtensionStillFitsTheFileSystem) {
  AttachmentResult result = write_attachment(project_.path(), "x." + std::string(400, 'e'), "data", "");
  EXPECT_EQ(core::read_file(result.path), "data");
  EXPECT_LE(result.id.size(), 255u);
}

TEST_F(UploadStoreFilesTest, RefusedUploadsWriteNothing) {
  struct Case {
    std::string content;
    int status;
    std::string message;
  };
  const Case cases[] = {{"", 422, "empty upload"},
                        {std::string(kMaxUploadBytes + 1, 'x'), 413, "file exceeds 26214400 bytes"}};
  for (const Case& c : cases) {
    try {
      write_attachment(project_.path(), "a.bin", c.content, "");
      ADD_FAILURE() << "accepted";
    } catch (const UploadError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_FALSE(fs::exists(uploads()));
  try {
    write_attachment(project_.path() / "gone", "a.bin", "data", "");
    ADD_FAILURE() << "accepted";
  } catch (const UploadError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  EXPECT_FALSE(fs::exists(project_.path() / "gone"));
}

TEST_F(UploadStoreFilesTest, AnUploadsFolderLinkedOutsideTheProjectIsRefused) {
  testing::TempDir outside;
  fs::create_directories(project_.path() / "_bmad-output");
  fs::create_directory_symlink(outside.path(), uploads());
  try {
    write_attachment(project_.path(), "evil.desktop", "[Desktop Entry]", "");
    ADD_FAILURE() << "accepted";
  } catch (const UploadError& e) {
    EXPECT_EQ(e.status(), 409);
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace corvantis::orchestrator
