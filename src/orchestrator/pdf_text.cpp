/*
 * Extracts per-page text from PDF bytes. It writes the bytes into a private scratch directory,
 * runs pdftotext (found on PATH) on that file with UTF-8 and Unix line ends, and reads the text
 * from standard output. Output is read line by line against the byte limit and timeout in
 * PdfTextLimits, then split into pages on form feeds. Each failure, whether the program cannot
 * start, the text is too long, the run is too slow, the file needs a password or cannot be read,
 * becomes a PdfTextError with a short reason. The scratch directory is removed whether extraction
 * returns or throws.
 */
#include "corvantis/orchestrator/pdf_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "corvantis/core/env.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"

namespace corvantis::orchestrator {
namespace {

// The length limit given to utf8_prefix for the stderr line quoted in an error message.
constexpr std::size_t kMessageLine = 200;
// 1 MiB of extra room above the text limit for the process output cap.
constexpr std::size_t kLineSlack = 1 << 20;

// A directory only this user can enter, holding the document for the child; removed with its contents.
class PdfScratchFile {
 public:
  explicit PdfScratchFile(std::string_view bytes) {
    std::string pattern = core::Env::get_or("TMPDIR", "/tmp") + "/corvantis-pdf-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700. On failure
    // nothing exists yet, so there is nothing to clean up.
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    dir_ = pattern;
    file_ = dir_ / "document.pdf";
    // O_EXCL refuses any existing file, and mode 0600 keeps the document private within the
    // already-private directory.
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("open");
    while (!bytes.empty()) {
      ssize_t written = ::write(fd, bytes.data(), bytes.size());
      // Interrupted writes are retried, and partial writes continue from where they stopped until
      // every byte is written.
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        int error = errno;
        ::close(fd);
        // errno is restored after close so that fail() reports the write error rather than any
        // error from close.
        errno = error;
        fail("write");
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
  }
  PdfScratchFile(const PdfScratchFile&) = delete;
  PdfScratchFile& operator=(const PdfScratchFile&) = delete;
  ~PdfScratchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& path() const { return file_; }

 private:
  // Cleanup happens here because a constructor that throws never runs the destructor.
  [[noreturn]] void fail(const char* what) {
    int error = errno;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw std::system_error(error, std::generic_category(), std::string(what) + " " + file_.string());
  }
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

std::string pdf_first_line(std::string_view text) {
  std::string_view line = core::trim(text.substr(0, text.find('\n')));
  return core::utf8_prefix(line, kMessageLine);
}

std::string pdf_duration(std::chrono::milliseconds limit) {
  // Whole seconds print as seconds and anything else as milliseconds, for example 30000 gives "30
  // s" and 1500 gives "1500 ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

std::optional<std::filesystem::path> find_pdf_extractor() { return core::which("pdftotext"); }

std::vector<std::string> extract_pdf_pages(const std::filesystem::path& extractor, std::string_view pdf,
                                           const PdfTextLimits& limits) {
  PdfScratchFile scratch(pdf);
  core::ProcessOptions options;
  options.argv = {extractor.string(), "-enc", "UTF-8", "-eol", "unix", scratch.path().string(), "-"};
  options.timeout = limits.timeout;
  // Beyond the limit by more than a line can hold, so the limit is seen here; also bounds standard error.
  options.max_output = limits.max_text_bytes + kLineSlack;
  core::Process child;
  if (!child.start(options)) throw PdfTextError("the PDF text extractor could not be started (" + child.error() + ")");

  // Read as it comes, so a child that writes without end is stopped at the limit, not at the deadline.
  std::string text;
  while (std::optional<std::string> line = child.read_line()) {
    // The +1 counts the newline appended below. With a limit of 100 and 95 bytes kept, a 4-byte
    // line fits exactly, but a 5-byte line reaches 101 and kills the child.
    if (text.size() + line->size() + 1 > limits.max_text_bytes) {
      child.kill();
      throw PdfTextError("its text is longer than " + std::to_string(limits.max_text_bytes) + " bytes");
    }
    text.append(*line).push_back('\n');
  }
  std::string errors = child.drain_stderr();
  core::ProcessResult result = child.wait();
  if (result.timed_out) throw PdfTextError("reading its text took longer than " + pdf_duration(limits.timeout));
  // A nonzero exit is fatal only for a password complaint or empty text. If text came out despite
  // the error, its pages are still returned.
  if (result.exit_code != 0) {
    if (core::to_lower(errors).find("password") != std::string::npos)
      throw PdfTextError("it is encrypted and needs a password");
    if (core::trim(text).empty()) {
      std::string reason = pdf_first_line(errors);
      throw PdfTextError("it is not a readable PDF" + (reason.empty() ? std::string() : " (" + reason + ")"));
    }
  }
  // Each page ends with a form feed; what follows the last one is not a page.
  std::vector<std::string> pages = core::split(text, '\f');
  // "a\fb\f" splits into "a", "b" and "" and the last is dropped. A single piece is always kept,
  // even when it is empty.
  if (pages.size() > 1 && core::trim(pages.back()).empty()) pages.pop_back();
  return pages;
}

}  // namespace corvantis::orchestrator
