// PDF text extraction: pages from the real pdftotext, and the child's limits shown with stand-in
// extractors (bash scripts) that hang, write without end or ask for a password.
#include "corvantis/orchestrator/pdf_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvantis/core/files.h"
#include "corvantis/core/text.h"
#include "fakes/test_support.h"
#include "orchestrator/prd_samples.h"

namespace corvantis::orchestrator {
namespace {

using namespace std::chrono_literals;

// Tests extract_pdf_pages against the real pdftotext and against bash scripts installed under the
// same name. error_of reports how a failure is worded.
class PdfTextTest : public ::testing::Test {
 protected:
  // A stand-in extractor running `script` (bash).
  std::filesystem::path extractor(const std::string& script) {
    // Every call writes the same path, so each new script replaces the previous one.
    std::filesystem::path path = dir_.path() / "pdftotext";
    testing::write_text(path, "#!/bin/bash\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Returns the PdfTextError message, or "accepted" when extraction succeeds. Any other exception
  // type propagates to the test.
  std::string error_of(const std::filesystem::path& program, const PdfTextLimits& limits = {}) {
    try {
      extract_pdf_pages(program, testing::pdf_document({"x"}), limits);
    } catch (const PdfTextError& e) {
      return e.what();
    }
    return "accepted";
  }
  testing::TempDir dir_;
};

TEST_F(PdfTextTest, PagesInOrderFromTheRealExtractor) {
  std::optional<std::filesystem::path> program = find_pdf_extractor();
  ASSERT_TRUE(program) << "pdftotext is needed (scripts/setup.sh installs poppler-utils)";
  // The input has three pages: one with parentheses, an empty one, and one ending in a backslash.
  // The empty page must still appear as its own entry so page numbering is kept.
  std::vector<std::string> pages = extract_pdf_pages(*program, testing::pdf_document({"One (first)", "", "Three\\"}));
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(core::trim(pages[0]), "One (first)");
  EXPECT_EQ(core::trim(pages[1]), "");
  EXPECT_EQ(core::trim(pages[2]), "Three\\");
}

TEST_F(PdfTextTest, TheChildIsBoundedInTimeAndOutput) {
  // A 300 ms limit stops a 30-second sleep. A 4096-byte cap stops endless output. Stderr
  // mentioning an incorrect password is reported as encryption, and other stderr is quoted in the
  // message.
  EXPECT_EQ(error_of(extractor("sleep 30"), PdfTextLimits{300ms, 1024}), "reading its text took longer than 300 ms");
  EXPECT_EQ(error_of(extractor("yes 'many words'"), PdfTextLimits{10s, 4096}), "its text is longer than 4096 bytes");
  EXPECT_EQ(error_of(extractor("echo 'Command Line Error: Incorrect password' >&2; exit 1")),
            "it is encrypted and needs a password");
  EXPECT_EQ(error_of(extractor("echo 'Syntax Error: broken xref' >&2; exit 1")),
            "it is not a readable PDF (Syntax Error: broken xref)");
  EXPECT_EQ(error_of(dir_.path() / "absent").rfind("the PDF text extractor could not be started (", 0), 0u);
}

TEST_F(PdfTextTest, TheDocumentReachesTheChildAsAPrivateFileThatIsRemovedAfterwards) {
  const std::filesystem::path seen = dir_.path() / "seen";
  // The script treats its fifth argument as the document file. It records the file's mode and
  // path, then prints the contents followed by a form feed, which ends the single page.
  auto program = extractor("stat -c %a \"$5\" > '" + seen.string() + "'; echo \"$5\" >> '" + seen.string() +
                           "'; cat \"$5\"; printf '\\f'");
  std::vector<std::string> pages = extract_pdf_pages(program, "%PDF-1.4 fake");
  EXPECT_EQ(pages, std::vector<std::string>{"%PDF-1.4 fake"});
  std::string record = core::read_file(seen);
  EXPECT_EQ(record.substr(0, 4), "600\n");
  // The record reads "600\n<path>\n". substr(4, size - 5) skips the four-character mode line and
  // drops the final newline.
  std::filesystem::path file = record.substr(4, record.size() - 5);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Both the file and its directory must be gone once extraction returns.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

}  // namespace
}  // namespace corvantis::orchestrator
