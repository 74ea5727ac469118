// PRD import: an uploaded Markdown, text, Word (DOCX) or PDF document converted to Markdown and written
// to the project's PRD artifact, replacing it or merged into it under an "## Imported addendum" heading.
//
// What this build and machine can convert is decided by one function, prd_converter(), which both the
// capability probe (supported_formats) and the import ask, so the two never disagree.
//
// Writes are atomic (temporary file and rename, the existing file's mode kept); a replace that changes
// the PRD keeps the former one beside it as "<name>.bak". Imports are serialised process-wide while they
// read, merge and write, so two merges at once both land.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/orchestrator/docx_reader.h"

namespace corvantis::orchestrator {

// Largest upload, for PRD imports and attachments alike.
inline constexpr std::size_t kMaxUploadBytes = 26214400;

// A refused import, with the HTTP status to answer (415 unless stated).
class PrdImportError : public std::runtime_error {
 public:
  explicit PrdImportError(const std::string& message, int status = 415)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct PrdImportResult {
  std::string path;               // absolute path of the written PRD
  std::size_t bytes_written = 0;  // UTF-8 length of the text written, after conversion and merge
  std::string mode;               // "replace" or "merge"
  std::string source_extension;   // lower-cased, with its dot
};

// The PRD source extensions, in the order of the capability map.
const std::vector<std::string>& prd_source_extensions();

// How documents with `extension` (lower-cased, with its dot) are converted here. `ready` is false when
// a converter this build relies on is missing; `hint` then says what to install. `program` is the
// outside program that does the conversion, when one does.
struct PrdConverter {
  bool ready = false;
  std::string hint;
  std::filesystem::path program;
};
PrdConverter prd_converter(std::string_view extension);

// {".md": true, ".markdown": true, ".txt": true, ".docx": <ready>, ".pdf": <ready>}
core::Json supported_formats();

// The last extension of the final path component, with its dot and in its original case: "" when the
// component has no dot, or its last dot is its first or last character.
std::string last_extension(std::string_view filename);

// The Markdown of a DOCX document: headings, bullets and numbered items by style name, then each table
// as a fenced block. Ends with one line feed.
std::string docx_to_markdown(const DocxDocument& document);
// The Markdown of a PDF's pages under the import banner, pages separated by a rule. "" when no page has
// any text, so a scanned or empty PDF is refused instead of becoming a banner alone.
std::string pdf_to_markdown(const std::vector<std::string>& pages);
// `existing` with `incoming` appended under the addendum heading; `existing` unchanged when it already
// ends with `incoming`.
std::string merge_prd(std::string_view existing, std::string_view incoming);

// Converts `content` by the extension of `filename` and writes it to `target` in `mode` ("replace" or
// "merge"). Throws PrdImportError: 400 for a bad mode or a name without extension, 415 for an
// unsupported type or a missing converter, 422 for a document that cannot be converted or is empty
// after conversion, 409 when something other than a regular file is at `target`. Throws
// std::system_error when the file system fails.
// REQUIRES: `target` is absolute and free of symbolic links (as core::confine returns it).
PrdImportResult import_prd(const std::filesystem::path& target, std::string_view filename, std::string_view content,
                           std::string_view mode);

}  // namespace corvantis::orchestrator
