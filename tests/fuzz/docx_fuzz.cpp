// A DOCX upload: any bytes through the real reader (libzip, then the streaming XML parse of the main
// document and the style sheet). The reader's own limits are lowered so that a bomb reaches them
// quickly; whatever it returns is valid UTF-8 and bounded by them, and a refusal is a DocxError.
#include <cstddef>
#include <cstdint>

#include "corvantis/core/text.h"
#include "corvantis/orchestrator/docx_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis;
  orchestrator::DocxLimits limits;
  limits.max_inflated_bytes = 1u << 20;
  limits.max_text_bytes = 64u << 10;
  try {
    const orchestrator::DocxDocument document = orchestrator::read_docx(fuzz::as_text(data, size), limits);
    std::size_t paragraph_bytes = 0, cell_bytes = 0;
    for (const auto& paragraph : document.paragraphs) {
      fuzz::require(core::is_valid_utf8(paragraph.text), "paragraph text is valid UTF-8");
      fuzz::require(core::is_valid_utf8(paragraph.style), "a style name is valid UTF-8");
      paragraph_bytes += paragraph.text.size();
    }
    for (const auto& table : document.tables)
      for (const auto& row : table.rows)
        for (const auto& cell : row) {
          fuzz::require(core::is_valid_utf8(cell), "cell text is valid UTF-8");
          cell_bytes += cell.size();
        }
    fuzz::require(paragraph_bytes <= limits.max_text_bytes, "paragraph text stays within the text limit");
    // A cell's paragraphs are joined by line feeds, one per paragraph element read.
    fuzz::require(paragraph_bytes + cell_bytes <= limits.max_text_bytes + limits.max_inflated_bytes,
                  "the text read stays within the limits");
  } catch (const orchestrator::DocxError& e) {
    fuzz::require(core::is_valid_utf8(e.what()), "a refusal's text is valid UTF-8");
  }
  return 0;
}
