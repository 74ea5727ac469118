// Reading the text of a Word (DOCX) document: its body paragraphs in order, each with its text and style
// name, and its top-level tables with their rows and cell texts.
//
// The package is read from memory with libzip and only two of its parts are opened: the main document
// (word/document.xml) and the style sheet (word/styles.xml). Both are inflated piece by piece straight
// into a streaming XML parser, so neither is ever held whole; the bytes inflated are counted and
// reading stops once they pass the limit, whatever sizes the archive claims (a small upload can
// inflate to gigabytes). A document type declaration is refused: no part of a DOCX needs one, and
// entity definitions are how XML expands a few bytes into many.
//
// Pure functions without shared state: safe from any thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::orchestrator {

struct DocxParagraph {
  std::string text;   // the runs' text; tabs as "\t", breaks as "\n"
  std::string style;  // the paragraph style's name ("Heading 1"), "" when the document names none
};

struct DocxTable {
  std::vector<std::vector<std::string>> rows;  // each cell's paragraphs joined by "\n"
};

struct DocxDocument {
  std::vector<DocxParagraph> paragraphs;  // paragraphs of the body, outside tables
  std::vector<DocxTable> tables;          // tables of the body, in document order (nested ones excluded)
};

struct DocxLimits {
  std::size_t max_inflated_bytes = 256u << 20;  // XML inflated from both parts together
  std::size_t max_text_bytes = 32u << 20;       // text collected from paragraphs and cells together
};

// A document that cannot be read: not a zip archive, no main document part, malformed XML, a document
// type declaration, or a limit passed. The message says which, in words for the user.
class DocxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws DocxError as described above.
DocxDocument read_docx(std::string_view package, const DocxLimits& limits = {});

}  // namespace corvantis::orchestrator
