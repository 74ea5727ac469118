// The DOCX reader against packages built here with libzip: what it collects (body paragraphs with style
// names, top-level tables) and what it leaves out, and the documents it refuses.
#include "corvantis/orchestrator/docx_reader.h"

#include <gtest/gtest.h>

#include "orchestrator/prd_samples.h"

namespace corvantis::orchestrator {
namespace {

using testing::docx_package;
using testing::word_document;
using testing::word_paragraph;
using testing::word_styles;

// Builds small Word bodies from the shared sample helpers, packs them into DOCX archives and
// checks what read_docx returns or throws. The cell, row and table helpers wrap raw markup so a
// test can put tables inside cells and paragraphs inside those. The tests cover how paragraph text
// and style names are resolved, which nested elements add text and which do not, the exact
// DocxError message for each refused package, a corrupted archive, and both fields of DocxLimits:
// the size of inflated XML and the length of collected text.
std::string cell(const std::string& body) { return "<w:tc>" + body + "</w:tc>"; }
std::string row(const std::string& cells) { return "<w:tr>" + cells + "</w:tr>"; }
std::string table(const std::string& rows) { return "<w:tbl>" + rows + "</w:tbl>"; }

TEST(DocxReaderTest, ParagraphsCarryTheirStyleNamesAndTablesTheirCells) {
  // The Heading2 paragraph is empty and still counts, and the table's paragraphs go to tables
  // rather than paragraphs, so four body paragraphs remain: Billing, Plain text, the empty one and
  // Pay.
  const std::string body =
      word_paragraph("Billing", "Heading1") + word_paragraph("Plain text") + word_paragraph("", "Heading2") +
      table(row(cell(word_paragraph("Name")) + cell(word_paragraph("Owner"))) +
            row(cell(word_paragraph("Invoices") + word_paragraph("and credits")) + cell(word_paragraph("Ann")))) +
      word_paragraph("Pay", "CustomId");
  // word_styles takes pairs of style id and display name, so Heading1 resolves to "heading 1"
  // while CustomId has no entry to resolve through.
  DocxDocument document = read_docx(docx_package(
      word_document(body), word_styles({{"Normal", "Normal"}, {"Heading1", "heading 1"}, {"Heading2", "heading 2"}})));

  ASSERT_EQ(document.paragraphs.size(), 4u);
  EXPECT_EQ(document.paragraphs[0].text, "Billing");
  EXPECT_EQ(document.paragraphs[0].style, "heading 1");
  EXPECT_EQ(document.paragraphs[1].style, "Normal");  // no style of its own: the default paragraph style
  EXPECT_EQ(document.paragraphs[2].text, "");
  EXPECT_EQ(document.paragraphs[3].style, "CustomId");  // an id the style sheet does not name
  ASSERT_EQ(document.tables.size(), 1u);
  // Two paragraphs in one cell are joined with a newline, as in the first cell of the second row;
  // each cell is one string.
  EXPECT_EQ(document.tables[0].rows, (std::vector<std::vector<std::string>>{{"Name", "Owner"},
                                                                            {"Invoices\nand credits", "Ann"}}));
}

TEST(DocxReaderTest, TextCountsOnlyInTheParagraphsOwnRuns) {
  // The text box paragraph sits inside a run of the outer paragraph; it must add nothing to the
  // outer text and must not become a paragraph of its own.
  const std::string textbox =
      "<w:r><w:pict><w:txbxContent>" + word_paragraph("inside a text box") + "</w:txbxContent></w:pict></w:r>";
  // Tabs become \t and breaks \n, hyperlink runs count, deleted and moved-from runs do not, a
  // content control's paragraph is a body paragraph of its own, and the inner table is dropped so
  // only the outer cell's text is kept.
  const std::string body =
      "<w:p><w:r><w:t>Tab</w:t><w:tab/><w:t>and</w:t><w:br/><w:t>break</w:t></w:r>" + textbox +
      "<w:hyperlink><w:r><w:t> linked</w:t></w:r></w:hyperlink><w:del><w:r><w:delText>gone</w:delText></w:r></w:del>"
      "<w:moveFrom><w:r><w:t>moved away</w:t></w:r></w:moveFrom></w:p>"
      "<w:sdt><w:sdtContent>" + word_paragraph("in a content control") + "</w:sdtContent></w:sdt>" +
      table(row(cell(word_paragraph("outer") + table(row(cell(word_paragraph("nested")))))));
  DocxDocument document = read_docx(docx_package(word_document(body)));

  ASSERT_EQ(document.paragraphs.size(), 2u);
  // The leading space of " linked" is kept, so the hyperlink text follows "break" with no
  // separator added by the reader.
  EXPECT_EQ(document.paragraphs[0].text, "Tab\tand\nbreak linked");
  EXPECT_EQ(document.paragraphs[0].style, "");  // no style sheet at all
  EXPECT_EQ(document.paragraphs[1].text, "in a content control");
  ASSERT_EQ(document.tables.size(), 1u);
  EXPECT_EQ(document.tables[0].rows, (std::vector<std::vector<std::string>>{{"outer"}}));
}

TEST(DocxReaderTest, RefusedDocumentsSayWhy) {
  // The entity is defined but the declaration alone is enough for a refusal, whatever the entity
  // would expand to.
  const std::string doctype = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY a \"aaaaaaaaaa\">]>"
                              "<w:document xmlns:w=\"" + std::string(testing::kWordNs) +
                              "\"><w:body><w:p><w:r><w:t>&a;</w:t></w:r></w:p></w:body></w:document>";
  struct Case {
    std::string name;
    std::string package;
    std::string message;
  };
  // An empty string is reported as lacking word/document.xml rather than as not a zip, so empty
  // input is handled like an archive without entries.
  const Case cases[] = {
      {"not a zip", "plain text, no archive", "it is not a DOCX document (not a zip archive)"},
      {"empty", "", "it is not a DOCX document (it has no word/document.xml)"},
      {"no document part", testing::zip_package({{"word/other.xml", "<x/>", {}}}),
       "it is not a DOCX document (it has no word/document.xml)"},
      {"document type declaration", docx_package(doctype),
       "it holds a document type declaration, which a DOCX document never needs"},
      {"malformed XML", docx_package(word_document("<w:p><w:r></w:p>")),
       "word/document.xml is not well-formed XML (line 2: mismatched tag)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_docx(c.package);
      // Reached only when read_docx returns; every case must throw DocxError carrying exactly its
      // message.
      ADD_FAILURE() << "accepted";
    } catch (const DocxError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(DocxReaderTest, ADamagedArchiveIsRefusedNotTrusted) {
  std::string text;
  // Letters from a fixed seed compress poorly, so the compressed part stays long enough for the
  // window 200 bytes past the part name to fall inside its data.
  for (unsigned seed = 7; text.size() < 4000;) text += static_cast<char>('a' + ((seed = seed * 1103515245 + 12345) >> 16) % 26);
  std::string package = docx_package(word_document(word_paragraph(text)));
  // Flip bytes inside the compressed document: inflating fails or the checksum does not match.
  std::size_t middle = package.find("word/document.xml") + 200;
  // Each byte of the 40-byte window is inverted, stopping at the end of the package if it is
  // shorter.
  for (std::size_t i = middle; i < middle + 40 && i < package.size(); ++i) package[i] = static_cast<char>(~package[i]);
  EXPECT_THROW(read_docx(package), DocxError);
}

// A few kilobytes that inflate far beyond the limit: reading stops at the limit.
TEST(DocxReaderTest, InflationStopsAtTheLimit) {
  // produced counts the spaces written so far; the generator writes the document head on its first
  // call and the closing tags once produced reaches 8 MiB.
  std::size_t produced = 0;
  const std::size_t total = 8u << 20;
  // Each call that returns true adds 64 KiB of spaces, so 128 calls reach the 8 MiB total and the
  // next call closes the document and returns false to end the part.
  testing::PartGenerator generator = [&](std::string& out) {
    if (produced == 0) out = testing::word_document_head();
    if (produced >= total) {
      out += "</w:body></w:document>";
      return false;
    }
    out.append(64 * 1024, ' ');
    produced += 64 * 1024;
    return true;
  };
  std::string package = testing::zip_package({{"word/document.xml", "", generator}});
  // Spaces compress so well that 8 MiB of them fit in an archive under 64 KiB, so the limit is
  // tested without a large package.
  EXPECT_LT(package.size(), 64u * 1024);
  try {
    // The XML limit of 1 MiB, 1048576 bytes, is passed long before the 8 MiB part ends, so reading
    // stops with the message below.
    read_docx(package, DocxLimits{1u << 20, 1u << 20});
    ADD_FAILURE() << "accepted";
  } catch (const DocxError& e) {
    EXPECT_EQ(std::string(e.what()), "it inflates to more than 1048576 bytes of XML");
  }
  // The same document within a larger limit reads (as nothing).
  EXPECT_TRUE(read_docx(package, DocxLimits{16u << 20, 1u << 20}).paragraphs.empty());
}

TEST(DocxReaderTest, TextBeyondTheLimitIsRefused) {
  std::string package = docx_package(word_document(word_paragraph(std::string(3000, 'a')) + word_paragraph("b")));
  // With a text limit of 3001 the 3000 a's plus the single b, 3001 bytes in all, are accepted;
  // with 3000 that same b takes the total over.
  EXPECT_EQ(read_docx(package, DocxLimits{1u << 20, 3001}).paragraphs.size(), 2u);
  try {
    read_docx(package, DocxLimits{1u << 20, 3000});
    ADD_FAILURE() << "accepted";
  } catch (const DocxError& e) {
    EXPECT_EQ(std::string(e.what()), "its text is longer than 3000 bytes");
  }
}

}  // namespace
}  // namespace corvantis::orchestrator
