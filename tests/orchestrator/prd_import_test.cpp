// PRD import as a module: the conversions to Markdown, the merge rule, and import_prd against real files
// (modes, the backup, the kept file mode, what it refuses), with DOCX built by libzip and PDF read by
// the real pdftotext.
#include "corvantis/orchestrator/prd_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/scoped_env.h"
#include "corvantis/core/files.h"
#include "fakes/test_support.h"
#include "orchestrator/prd_samples.h"

namespace corvantis::orchestrator {
namespace {

namespace fs = std::filesystem;

// Keeps the permission bits plus setuid, setgid and sticky. A failed stat is reported as a test
// failure, but the helper still returns the masked mode of the zeroed struct.
unsigned prd_file_mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(PrdImportTest, TheLastExtensionOfTheFinalComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"prd.md", ".md"},       {"PRD.TXT", ".TXT"},         {"a.tar.docx", ".docx"}, {".profile", ""},
      {"notes.", ""},          {"README", ""},              {"", ""},                {"dir.v2/prd", ""},
      {"x/y/spec.Pdf", ".Pdf"}, {"back\\slash.md", ".md"},
  };
  // Only the final component counts, and case is kept. A leading-dot name or a trailing dot gives
  // "", and a dot in a directory name is ignored, as in "dir.v2/prd".
  for (const auto& [name, extension] : cases) EXPECT_EQ(last_extension(name), extension) << name;
}

TEST(PrdImportTest, DocxParagraphsBecomeMarkdownByStyleAndTablesFencedBlocks) {
  DocxDocument document;
  document.paragraphs = {{"  Title text ", "Title"},   {"One", "Heading 1"},        {"Two", "heading 2"},
                         {"Three", "Heading 3"},       {"Four", "Heading 4"},       {"Item", "List Bullet"},
                         {"Step", "List Number"},      {"", "Heading 1"},           {"Body", "Normal"},
                         {"Sub", "My Heading 2 Alt"},  {"Plain", ""}};
  document.tables = {DocxTable{{{" a ", "b\nc"}, {"d", ""}}}, DocxTable{}};
  // Style names match without regard to case and anywhere in the name, as "My Heading 2 Alt" gives
  // "##". Text is trimmed. A table becomes a fenced block of " | "-joined cells, with newlines
  // inside a cell turned into spaces. A table with no rows adds nothing.
  EXPECT_EQ(docx_to_markdown(document),
            "# Title text\n# One\n## Two\n### Three\n#### Four\n- Item\n1. Step\n\nBody\n## Sub\nPlain\n\n"
            "```table\na | b c\nd | \n```\n");
  // Empty paragraphs at the start and end leave nothing behind, so only "x" remains.
  EXPECT_EQ(docx_to_markdown(DocxDocument{{{"", ""}, {"x", ""}, {"", ""}}, {}}), "x\n");
}

TEST(PrdImportTest, PdfPagesUnderTheBannerWithARuleBetweenPages) {
  const std::string banner = "> Imported from PDF \u2014 heading structure may need light cleanup.\n";
  // The banner and a blank line come first. Pages are trimmed and joined by "\n\n---\n\n", so the
  // empty second page still sits between two rules. A final newline closes the text.
  EXPECT_EQ(pdf_to_markdown({" First page \n", "", "Third"}), banner + "\nFirst page\n\n---\n\n\n---\n\nThird\n");
  // No text on any page: nothing, so the import refuses it rather than writing the banner alone.
  EXPECT_EQ(pdf_to_markdown({"", " \n\f "}), "");
  EXPECT_EQ(pdf_to_markdown({}), "");
}

TEST(PrdImportTest, MergeAppendsAnAddendumOnceAndSeparatesItsHeading) {
  struct Case {
    std::string existing, incoming, merged;
  };
  // Case one traces as "# PRD\n" + "\n## Imported addendum\n\n" + "New part" + "\n". An existing
  // text missing its last newline gets one first. Empty existing text starts straight with the
  // blank line.
  const Case cases[] = {
      {"# PRD\n", "New part\n\n", "# PRD\n\n## Imported addendum\n\nNew part\n"},
      {"# PRD", "New part", "# PRD\n\n## Imported addendum\n\nNew part\n"},
      {"", "New part", "\n## Imported addendum\n\nNew part\n"},
      // The same document again: unchanged.
      {"# PRD\n\n## Imported addendum\n\nNew part\n\n", "New part  \n", "# PRD\n\n## Imported addendum\n\nNew part\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_prd(c.existing, c.incoming), c.merged) << c.existing;
}

class PrdImportFilesTest : public ::testing::Test {
 protected:
  // The PRD lives under _bmad-output in the temp directory, and its backup sits beside it with
  // ".bak" added.
  fs::path target() const { return dir_.path() / "_bmad-output" / "prd.md"; }
  fs::path backup() const { return dir_.path() / "_bmad-output" / "prd.md.bak"; }
  testing::TempDir dir_;
};

TEST_F(PrdImportFilesTest, ReplaceKeepsTheFormerPrdAndItsModeAndMergeAppends) {
  // The result lowercases the source extension. bytes_written is 14 for "First version\n" (13
  // characters plus the newline). A first replace leaves no backup because there was nothing to
  // keep.
  PrdImportResult first = import_prd(target(), "Brief.TXT", "First version\n", "replace");
  EXPECT_EQ(first.path, target().string());
  EXPECT_EQ(first.source_extension, ".txt");
  EXPECT_EQ(first.mode, "replace");
  EXPECT_EQ(first.bytes_written, 14u);
  EXPECT_EQ(core::read_file(target()), "First version\n");
  EXPECT_FALSE(fs::exists(backup()));

  ::chmod(target().c_str(), 0600);
  // The file was set to 0600 before this replace. Both the new PRD and the backup of the former
  // text must keep that mode.
  import_prd(target(), "brief.md", "Second version\n", "replace");
  EXPECT_EQ(core::read_file(target()), "Second version\n");
  EXPECT_EQ(core::read_file(backup()), "First version\n");
  EXPECT_EQ(prd_file_mode(target()), 0600u);
  EXPECT_EQ(prd_file_mode(backup()), 0600u);

  // The same text again changes nothing, so the backup still holds the version before it.
  import_prd(target(), "brief.md", "Second version\n", "replace");
  EXPECT_EQ(core::read_file(backup()), "First version\n");

  PrdImportResult merged = import_prd(target(), "extra.markdown", "Extra", "merge");
  const std::string expected = "Second version\n\n## Imported addendum\n\nExtra\n";
  EXPECT_EQ(core::read_file(target()), expected);
  EXPECT_EQ(merged.bytes_written, expected.size());
  EXPECT_EQ(core::read_file(backup()), "First version\n");  // a merge keeps the former text in the PRD itself
  // A second identical merge leaves the file unchanged, yet still reports the full file size as
  // bytes_written.
  EXPECT_EQ(import_prd(target(), "extra.markdown", "Extra", "merge").bytes_written, expected.size());
  EXPECT_EQ(core::read_file(target()), expected);
}

TEST_F(PrdImportFilesTest, AMergeWithoutAPrdWritesTheDocumentAndInvalidUtf8IsReplaced) {
  // With no PRD present, a merge writes the document itself rather than an addendum. The invalid
  // byte 0xE9 becomes U+FFFD, encoded as EF BF BD.
  import_prd(target(), "a.txt", std::string("caf\xe9 ok"), "merge");
  EXPECT_EQ(core::read_file(target()), "caf\xef\xbf\xbd ok");
}

// Bad mode or no extension gives 400; ".md" alone counts as a name with no extension. An unknown
// type gives 415. Text that is empty or cannot be converted gives 422. No case may create the
// target.
TEST_F(PrdImportFilesTest, RefusalsWriteNothing) {
  struct Case {
    std::string filename, content, mode;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"a.md", "x", "append", 400, "invalid mode 'append'; expected replace|merge"},
      {"README", "x", "replace", 400, "cannot determine file type for 'README': no extension"},
      {".md", "x", "replace", 400, "cannot determine file type for '.md': no extension"},
      {"a.rtf", "x", "replace", 415, "unsupported file type '.rtf'; supported: .md, .markdown, .txt, .docx, .pdf"},
      {"blank.txt", " \n\t\n  ", "replace", 422, "imported document is empty after conversion"},
      {"broken.docx", "PK not really", "replace", 422, "could not convert 'broken.docx': it is not a DOCX document (not a zip archive)"},
      {"empty.docx", testing::docx_package(testing::word_document(testing::word_paragraph(""))), "replace", 422,
       "imported document is empty after conversion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    try {
      import_prd(target(), c.filename, c.content, c.mode);
      ADD_FAILURE() << "accepted";
    } catch (const PrdImportError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_FALSE(fs::exists(target()));
}

// A FIFO at the PRD path is refused with 409 and the call returns. Opening a FIFO for reading in
// the usual way would wait for a writer. A symlink is refused too, and the file it points to keeps
// its text.
TEST_F(PrdImportFilesTest, SomethingOtherThanAFileAtThePrdIsRefusedWithoutBlocking) {
  fs::create_directories(target().parent_path());
  ASSERT_EQ(::mkfifo(target().c_str(), 0600), 0);
  try {
    import_prd(target(), "a.md", "text", "merge");
    ADD_FAILURE() << "accepted";
  } catch (const PrdImportError& e) {
    EXPECT_EQ(e.status(), 409);
  }
  fs::remove(target());
  testing::write_text(dir_.path() / "secret.txt", "not for the PRD");
  fs::create_symlink(dir_.path() / "secret.txt", target());
  EXPECT_THROW(import_prd(target(), "a.md", "text", "merge"), PrdImportError);
  EXPECT_EQ(core::read_file(dir_.path() / "secret.txt"), "not for the PRD");
}

// Eight threads merge distinct parts at once. Every part surviving shows that each merge's read
// and write are not interleaved with another's.
TEST_F(PrdImportFilesTest, ConcurrentMergesKeepEveryAddendum) {
  import_prd(target(), "base.md", "# Base\n", "replace");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] { import_prd(target(), "part.md", "Part " + std::to_string(i), "merge"); });
  for (auto& t : threads) t.join();
  const std::string prd = core::read_file(target());
  // Each addendum ends with a newline under the merge rule, so the search includes it.
  for (int i = 0; i < 8; ++i) EXPECT_NE(prd.find("Part " + std::to_string(i) + "\n"), std::string::npos) << prd;
}

TEST_F(PrdImportFilesTest, DocxIsConvertedThroughTheReader) {
  const std::string document = testing::word_document(
      testing::word_paragraph("Checkout", "Heading1") + testing::word_paragraph("Pay by card", "ListBullet") +
      "<w:tbl><w:tr><w:tc>" + testing::word_paragraph("Story") + "</w:tc><w:tc>" + testing::word_paragraph("3") +
      "</w:tc></w:tr></w:tbl>");
  // The styles part maps style IDs such as Heading1 to names such as "heading 1". The paragraph
  // styles are resolved through it before the Markdown rules apply.
  const std::string styles = testing::word_styles({{"Normal", "Normal"}, {"Heading1", "heading 1"}, {"ListBullet", "List Bullet"}});
  PrdImportResult result = import_prd(target(), "Spec.DOCX", testing::docx_package(document, styles), "replace");
  EXPECT_EQ(result.source_extension, ".docx");
  EXPECT_EQ(core::read_file(target()), "# Checkout\n- Pay by card\n\n```table\nStory | 3\n```\n");
}

TEST_F(PrdImportFilesTest, PdfTextComesFromPdftotextAndAnImageOnlyPdfIsRefused) {
  // Needs pdftotext. The written PRD follows the same banner and page-rule layout as
  // pdf_to_markdown.
  ASSERT_TRUE(prd_converter(".pdf").ready) << "pdftotext is needed (scripts/setup.sh installs poppler-utils)";
  PrdImportResult result = import_prd(target(), "spec.pdf", testing::pdf_document({"Goals\nShip it", "", "Risks"}), "replace");
  EXPECT_EQ(result.source_extension, ".pdf");
  EXPECT_EQ(core::read_file(target()),
            "> Imported from PDF \u2014 heading structure may need light cleanup.\n\nGoals\nShip it\n\n---\n\n\n---\n\nRisks\n");

  struct Case {
    std::string name, bytes, message;
  };
  const Case cases[] = {
      {"scan.pdf", testing::pdf_document({"", ""}), "imported document is empty after conversion"},
      {"junk.pdf", "this is no PDF", "could not convert 'junk.pdf': it is not a readable PDF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      import_prd(target(), c.name, c.bytes, "replace");
      ADD_FAILURE() << "accepted";
    } catch (const PrdImportError& e) {
      EXPECT_EQ(e.status(), 422);
      // Only a prefix is compared, since the unreadable-PDF message continues with the extractor's
      // own detail.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
  }
  // Both refusals left the earlier PDF import in place.
  EXPECT_EQ(core::read_file(target()).substr(0, 2), "> ");  // the earlier import stands
}

TEST(PrdConverterTest, TheProbeAndTheImportAgreeWhenTheExtractorIsMissing) {
  testing::TempDir empty_path, project;
  testing::ScopedEnv env;
  // PATH points at an empty directory, so no extractor can be found. The format list then marks
  // .pdf unavailable, and the import agrees by refusing with 415 and an install message, writing
  // no file.
  env.set("PATH", empty_path.path().string());
  EXPECT_EQ(supported_formats(), (core::Json{{".md", true}, {".markdown", true}, {".txt", true}, {".docx", true}, {".pdf", false}}));
  try {
    import_prd(project.path() / "prd.md", "spec.pdf", testing::pdf_document({"text"}), "replace");
    ADD_FAILURE() << "accepted";
  } catch (const PrdImportError& e) {
    EXPECT_EQ(e.status(), 415);
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("PRD import: .pdf support requires ", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with("and retry.")) << message;
  }
  EXPECT_FALSE(fs::exists(project.path() / "prd.md"));
}

}  // namespace
}  // namespace corvantis::orchestrator
