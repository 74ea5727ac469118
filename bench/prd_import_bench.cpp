// Uploads and DOCX conversion, as a plain timed program:
//   1. the real backend (bin/corvantis-backend, with the stand-in tool beside it) takes one 25 MiB
//      attachment, then eight at once; its peak resident memory (VmHWM) is printed after start-up, after
//      the single upload and after the eight;
//   2. a DOCX of about 25 MiB (text only, as dense as Word writes it) is converted to Markdown in this
//      process; the time and the peak memory above the package itself are printed.
//
//   prd_import_bench [docx_mib=25]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/core/process.h"
#include "corvantis/orchestrator/docx_reader.h"
#include "corvantis/orchestrator/prd_import.h"
#include "fakes/test_support.h"
#include "orchestrator/prd_samples.h"

namespace {

namespace fs = std::filesystem;
using namespace corvantis;
using Clock = std::chrono::steady_clock;

// Peak resident memory of a process, in KiB (0 when unreadable).
long peak_kib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Starts the peak over from the current resident size (Linux 4.0 and later).
void reset_peak(const std::string& pid) {
  std::ofstream("/proc/" + pid + "/clear_refs") << "5";
}

double mib(long kib) { return kib / 1024.0; }

fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

bool run_tool(const fs::path& home, std::vector<std::string> args, std::string* out = nullptr) {
  core::ProcessOptions options;
  options.argv = {(bin_dir() / "bmad").string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  options.timeout = std::chrono::seconds(60);
  core::ProcessResult result = core::run_process(options);
  if (out) *out = result.out;
  return result.exit_code == 0;
}

int bench_uploads() {
  testing::TempDir home, project;
  std::string created;
  if (!run_tool(home.path(), {"init", project.path().string(), "-n", "Bench", "--no-git", "--json"}, &created)) {
    std::fprintf(stderr, "bmad init failed\n");
    return 1;
  }
  const std::string slug = core::Json::parse(created).value("slug", "");
  const int port = testing::free_port();
  core::Process backend;
  core::ProcessOptions options;
  options.argv = {(bin_dir() / "corvantis-backend").string()};
  options.env = std::vector<std::string>{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                         "CORVANTIS_BACKEND_HOST=127.0.0.1", "CORVANTIS_BACKEND_PORT=" + std::to_string(port)};
  options.merge_stderr = true;
  if (!backend.start(options)) {
    std::fprintf(stderr, "cannot start the backend: %s\n", backend.error().c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 200 && testing::http_get(base + "/").status != 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string pid = std::to_string(backend.pid());
  std::thread drain([&] { backend.read_all(); });

  const std::string body = testing::multipart_body({testing::file_part("big.bin", std::string(orchestrator::kMaxUploadBytes, 'x'))});
  auto upload = [&] {
    return testing::http_request(testing::ClientRequest{"POST", base + "/api/orchestrator/projects/" + slug + "/uploads",
                                                        {{"Content-Type", testing::multipart_content_type()}}, body,
                                                        std::chrono::milliseconds(120000)})
        .status;
  };
  const long idle = peak_kib(pid);
  auto start = Clock::now();
  long status = upload();
  double one_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long after_one = peak_kib(pid);

  std::vector<std::thread> threads;
  std::vector<long> statuses(8);
  start = Clock::now();
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { statuses[i] = upload(); });
  for (auto& t : threads) t.join();
  double eight_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long after_eight = peak_kib(pid);
  backend.kill(std::chrono::milliseconds(5000));
  drain.join();
  backend.wait();

  bool ok = status == 200;
  for (long s : statuses) ok = ok && s == 200;
  std::printf("upload of 25 MiB: backend peak RSS idle %.1f MiB, after one %.1f MiB (+%.1f, %.0f ms), "
              "after eight at once %.1f MiB (+%.1f over idle, %.1f per upload, %.0f ms)\n",
              mib(idle), mib(after_one), mib(after_one - idle), one_ms, mib(after_eight), mib(after_eight - idle),
              mib(after_eight - idle) / 8, eight_ms);
  if (!ok) std::fprintf(stderr, "an upload failed\n");
  return ok ? 0 : 1;
}

int bench_docx(std::size_t target_bytes) {
  // 32 MiB of WordprocessingML with paragraphs of pseudo-random words, one in twenty a heading, and an
  // image part of random bytes that brings the package to the target size: real DOCX files that large
  // are mostly pictures, and the text alone stays within the reader's text limit.
  const std::size_t xml_bytes = 32u << 20;
  std::size_t paragraphs = 0;
  auto text_part = [&] {
    auto produced = std::make_shared<std::size_t>(0);
    auto seed = std::make_shared<unsigned>(12345);
    paragraphs = 0;
    return testing::PartGenerator([=, &paragraphs](std::string& out) {
      if (*produced == 0) out = testing::word_document_head();
      if (*produced >= xml_bytes) {
        out += "</w:body></w:document>";
        return false;
      }
      std::string text;
      while (text.size() < 300) {
        std::size_t length = 2 + ((*seed = *seed * 1103515245 + 12345) >> 16) % 9;
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + ((*seed = *seed * 1103515245 + 12345) >> 16) % 26);
        text += ' ';
      }
      out += testing::word_paragraph(text, paragraphs % 20 == 0 ? "Heading2" : "");
      *produced += out.size();
      ++paragraphs;
      return true;
    });
  };
  const std::string styles = testing::word_styles({{"Normal", "Normal"}, {"Heading2", "heading 2"}});
  std::size_t text_only = testing::zip_package({{"word/document.xml", "", text_part()}, {"word/styles.xml", styles, {}}}).size();
  std::string media;
  unsigned state = 99;
  while (media.size() + text_only < target_bytes) media += static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  const std::string package = testing::zip_package(
      {{"word/document.xml", "", text_part()}, {"word/styles.xml", styles, {}}, {"word/media/image1.png", media, {}}});
  media.clear();
  media.shrink_to_fit();

  const std::string self = std::to_string(::getpid());
  reset_peak(self);
  const long before = peak_kib(self);
  auto start = Clock::now();
  orchestrator::DocxDocument document = orchestrator::read_docx(package);
  std::string markdown = orchestrator::docx_to_markdown(document);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long peak = peak_kib(self);
  std::printf("DOCX of %.1f MiB (%.1f MiB of it compressed text, %zu paragraphs) to %.1f MiB of Markdown: %.0f ms, "
              "peak RSS +%.1f MiB over the package\n",
              package.size() / 1048576.0, text_only / 1048576.0, paragraphs, markdown.size() / 1048576.0, ms,
              mib(peak - before));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t docx_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 25;
  int status = bench_uploads();
  try {
    bench_docx(docx_mib << 20);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "DOCX conversion failed: %s\n", e.what());
    status = 1;
  }
  return status;
}
