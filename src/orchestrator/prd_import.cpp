/*
 * Imports an uploaded requirements document as Markdown at a target path. import_prd checks the
 * mode and extension, converts the content through to_markdown (used as-is for text, through the
 * DOCX reader or the PDF extractor otherwise), and rejects empty results. Under one process-wide
 * mutex it then reads any existing file, merges an addendum in merge mode, and writes atomically,
 * first saving a .bak copy in replace mode. Failures surface as PrdImportError with an HTTP status
 * such as 400, 409, 413, 415 or 422.
 */
#include "corvantis/orchestrator/prd_import.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "corvantis/core/files.h"
#include "corvantis/core/text.h"
#include "corvantis/orchestrator/pdf_text.h"

namespace corvantis::orchestrator {
namespace {

constexpr std::string_view kAddendumHeading = "## Imported addendum";
constexpr std::string_view kPdfBanner = "> Imported from PDF \u2014 heading structure may need light cleanup.\n";
constexpr std::string_view kPdfPageRule = "\n---\n";
// An existing PRD larger than this is not read back for a merge.
constexpr std::size_t kMaxExistingPrdBytes = 64u << 20;

// One mutex for every target serializes read, merge and write, so two concurrent imports cannot
// both read the old file and lose one addendum.
std::mutex& prd_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string prd_trimmed(std::string_view text) { return std::string(core::trim(text)); }

// Strips only ASCII whitespace from the end, leaving the start untouched.
std::string_view rstrip(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r' ||
                     text[end - 1] == '\f' || text[end - 1] == '\v'))
    --end;
  return text.substr(0, end);
}

// Lines joined by line feeds, trimmed, ending with one line feed; built in place, since a converted
// document can be tens of megabytes.
class PrdLines {
 public:
  void reserve(std::size_t bytes) { text_.reserve(bytes); }
  void add(std::string_view line) {
    // The first line gets no separator, while later empty lines still add a line feed, so blank
    // lines survive.
    if (!empty_) text_ += '\n';
    text_ += line;
    empty_ = false;
  }
  // For example, "\n\n# A\nb  " becomes "# A\nb\n", and text that is all whitespace becomes just
  // "\n".
  std::string finish() && {
    std::string_view trimmed = core::trim(text_);
    std::size_t begin = trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - text_.data());
    text_.resize(begin + trimmed.size());
    text_.erase(0, begin);
    text_ += '\n';
    return std::move(text_);
  }

 private:
  std::string text_;
  bool empty_ = true;
};

std::string docx_line(const DocxParagraph& paragraph) {
  std::string text = prd_trimmed(paragraph.text);
  // A blank paragraph becomes an empty line whatever its style.
  if (text.empty()) return "";
  std::string style = core::to_lower(paragraph.style);
  auto has = [&](std::string_view part) { return style.find(part) != std::string::npos; };
  // Checks run in order and the first match wins; "title" matches only exactly, while the others
  // match as substrings of the lowercased style.
  if (has("heading 1") || style == "title") return "# " + text;
  if (has("heading 2")) return "## " + text;
  if (has("heading 3")) return "### " + text;
  if (has("heading 4")) return "#### " + text;
  if (has("bullet")) return "- " + text;
  if (has("number")) return "1. " + text;
  return text;
}

// The document converted to Markdown: the text itself, or the converted copy.
struct PrdMarkdown {
  std::string owned;
  // `text` views either `owned` or the caller's content, so the caller must keep that content
  // alive while using it.
  std::string_view text;
};

PrdMarkdown to_markdown(std::string_view extension, std::string_view filename, std::string_view content) {
  PrdMarkdown markdown;
  if (extension == ".md" || extension == ".markdown" || extension == ".txt") {
    // Valid UTF-8 text is used in place without a copy, and invalid bytes get a replaced copy.
    if (core::is_valid_utf8(content)) {
      markdown.text = content;
      return markdown;
    }
    markdown.owned = core::utf8_replace(content);
  } else if (extension == ".docx" || extension == ".pdf") {
    PrdConverter converter = prd_converter(extension);
    if (!converter.ready) throw PrdImportError(converter.hint, 415);
    try {
      markdown.owned = extension == ".docx" ? docx_to_markdown(read_docx(content))
                                            : pdf_to_markdown(extract_pdf_pages(converter.program, content));
    } catch (const std::runtime_error& e) {
      // Only DocxError and PdfTextError become 422 with the file name; any other runtime_error
      // propagates unchanged.
      if (!dynamic_cast<const DocxError*>(&e) && !dynamic_cast<const PdfTextError*>(&e)) throw;
      throw PrdImportError("could not convert '" + std::string(filename) + "': " + e.what(), 422);
    }
  } else {
    throw PrdImportError("unsupported file type '" + std::string(extension) +
                         "'; supported: .md, .markdown, .txt, .docx, .pdf", 415);
  }
  markdown.text = markdown.owned;
  return markdown;
}

struct ExistingPrd {
  std::string bytes;
  unsigned mode = 0644;
};

// The PRD already at `target`, nullopt when there is none. Never follows a link or opens a FIFO.
std::optional<ExistingPrd> read_existing(const std::filesystem::path& target) {
  core::FilePrefix prefix;
  try {
    // One byte beyond the limit is read so that an oversized file is detected without reading all
    // of it.
    prefix = core::read_file_prefix(target, kMaxExistingPrdBytes + 1);
  } catch (const std::system_error& e) {
    // A missing file means there is nothing to merge or back up.
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    if (e.code() == std::errc::too_many_symbolic_link_levels || e.code() == std::errc::not_a_directory)
      throw PrdImportError("'" + target.string() + "' is not a regular file", 409);
    throw;
  }
  if (!prefix.regular) throw PrdImportError("'" + target.string() + "' is not a regular file", 409);
  if (prefix.data.size() > kMaxExistingPrdBytes)
    throw PrdImportError("the existing PRD is larger than " + std::to_string(kMaxExistingPrdBytes) + " bytes", 413);
  struct stat info {};
  ExistingPrd existing{std::move(prefix.data), 0644};
  // The existing permission bits are kept for the rewrite, falling back to 0644 when stat fails.
  if (::stat(target.c_str(), &info) == 0) existing.mode = info.st_mode & 07777;
  return existing;
}

}  // namespace

const std::vector<std::string>& prd_source_extensions() {
  static const std::vector<std::string> extensions = {".md", ".markdown", ".txt", ".docx", ".pdf"};
  return extensions;
}

PrdConverter prd_converter(std::string_view extension) {
  PrdConverter converter;
  if (extension == ".pdf") {
    std::optional<std::filesystem::path> program = find_pdf_extractor();
    // PATH is searched on every call, so installing pdftotext takes effect without a restart.
    converter.ready = program.has_value();
    if (program) converter.program = *program;
    else
      converter.hint = "PRD import: .pdf support requires the pdftotext program of poppler on the backend's PATH; "
                       "install it (apt-get install poppler-utils, dnf install poppler-utils or brew install poppler) "
                       "and retry.";
    return converter;
  }
  // Text needs nothing; the DOCX reader is part of this build.
  converter.ready = true;
  return converter;
}

core::Json supported_formats() {
  core::Json supported = core::Json::object();
  for (const std::string& extension : prd_source_extensions()) supported[extension] = prd_converter(extension).ready;
  return supported;
}

std::string last_extension(std::string_view filename) {
  std::size_t slash = filename.rfind('/');
  std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // ".env", "a." and a path whose dot lies in a directory name all give "", while "notes.tar.md"
  // gives ".md".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot));
}

std::string docx_to_markdown(const DocxDocument& document) {
  PrdLines lines;
  std::size_t paragraph_bytes = 0;
  // The reserve is an estimate that assumes the longest prefix, "#### ", plus a line feed for
  // every paragraph.
  for (const DocxParagraph& paragraph : document.paragraphs) paragraph_bytes += paragraph.text.size() + 6;  // "#### " and "\n"
  lines.reserve(paragraph_bytes);
  for (const DocxParagraph& paragraph : document.paragraphs) lines.add(docx_line(paragraph));
  // Tables are appended after all paragraphs, not at their place in the document.
  for (const DocxTable& table : document.tables) {
    if (table.rows.empty()) continue;
    lines.add("");
    lines.add("```table");
    for (const auto& row : table.rows) {
      std::vector<std::string> cells;
      cells.reserve(row.size());
      // Line breaks inside a cell become spaces so each row stays on one line.
      for (const std::string& cell : row) cells.push_back(core::replace_all(prd_trimmed(cell), "\n", " "));
      lines.add(core::join(cells, " | "));
    }
    lines.add("```");
  }
  return std::move(lines).finish();
}

std::string pdf_to_markdown(const std::vector<std::string>& pages) {
  bool any_text = false;
  for (const std::string& page : pages) any_text = any_text || !core::trim(page).empty();
  // With no page text the result is empty, which import_prd then rejects with 422.
  if (!any_text) return "";
  PrdLines parts;
  parts.add(kPdfBanner);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // A rule separates every pair of pages, even when a page is empty.
    if (i > 0) parts.add(kPdfPageRule);
    std::string_view text = core::trim(pages[i]);
    if (!text.empty()) parts.add(text);
  }
  return std::move(parts).finish();
}

std::string merge_prd(std::string_view existing, std::string_view incoming_text) {
  std::string incoming = std::string(rstrip(incoming_text)) + "\n";
  // Re-importing the same document is a no-op: if the existing text already ends with the incoming
  // text, ignoring trailing whitespace, it is returned unchanged.
  if (rstrip(existing).ends_with(rstrip(incoming))) return std::string(existing);
  // Existing text that lacks a final line feed gets a blank line before the heading, and empty
  // existing text gets a single line feed.
  std::string_view separator = !existing.empty() && !existing.ends_with('\n') ? "\n\n" : "\n";
  std::string merged;
  merged.reserve(existing.size() + separator.size() + kAddendumHeading.size() + 2 + incoming.size());
  merged.append(existing).append(separator).append(kAddendumHeading).append("\n\n").append(incoming);
  return merged;
}

PrdImportResult import_prd(const std::filesystem::path& target, std::string_view filename, std::string_view content,
                           std::string_view mode) {
  if (mode != "replace" && mode != "merge")
    throw PrdImportError("invalid mode '" + std::string(mode) + "'; expected replace|merge", 400);
  std::string extension = core::to_lower(last_extension(filename));
  if (extension.empty())
    throw PrdImportError("cannot determine file type for '" + std::string(filename) + "': no extension", 400);
  PrdMarkdown markdown = to_markdown(extension, filename, content);
  // Empty conversions are rejected before the lock is taken and before the target is touched.
  if (core::trim(markdown.text).empty()) throw PrdImportError("imported document is empty after conversion", 422);

  std::lock_guard lock(prd_write_mutex());
  std::optional<ExistingPrd> existing = read_existing(target);
  std::string merged;
  std::string_view text = markdown.text;
  if (mode == "merge" && existing) {
    // Existing bytes are made valid UTF-8 only for the merge; the comparison below uses the raw
    // bytes.
    merged = merge_prd(core::utf8_replace(existing->bytes), markdown.text);
    text = merged;
  }
  // Identical content skips the write entirely, so neither the target nor a backup is touched.
  if (!existing || existing->bytes != text) {
    core::AtomicWriteOptions options;
    if (existing) {
      options.mode = existing->mode;
      if (mode == "replace") {
        std::filesystem::path backup = target;
        backup += ".bak";
        // A backup is made only in replace mode when the contents differ; merge mode keeps none.
        core::atomic_write(backup, existing->bytes, options);
      }
    }
    core::atomic_write(target, text, options);
  }
  // The reported size is the byte length of the text now at the target, whether written or left
  // unchanged.
  return PrdImportResult{target.string(), text.size(), std::string(mode), extension};
}

}  // namespace corvantis::orchestrator
