// The text of each page of a PDF, from poppler's `pdftotext` run as a child process: a hostile or broken
// PDF can only make that child fail, run out of time or write too much, never take the server down.
// The document goes to the child through a private temporary file (mode 0600, removed afterwards).
//
// Free functions without shared state: safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::orchestrator {

struct PdfTextLimits {
  std::chrono::milliseconds timeout{60000};  // the child is killed after this long
  std::size_t max_text_bytes = 32u << 20;    // extracted text beyond this refuses the document
};

// A PDF whose text could not be extracted; the message says why, in words for the user.
class PdfTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The extractor program found on the PATH of the process environment, or nullopt when there is none.
std::optional<std::filesystem::path> find_pdf_extractor();

// Each page's text, in page order (a page without text gives an empty string). Throws PdfTextError when
// the program cannot be started, the document is not a readable PDF or needs a password, the time
// limit runs out, or the text passes the limit.
std::vector<std::string> extract_pdf_pages(const std::filesystem::path& extractor, std::string_view pdf,
                                           const PdfTextLimits& limits = {});

}  // namespace corvantis::orchestrator
