// PRD import and attachments through the real backend and the embedded stand-in tool: the capability
// probe, imports of Markdown, text and PDF (read by the real pdftotext) in both modes with the phase
// state the tool then reports, refused documents, and attachments at the size limit, one byte over and
// several of one name at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/core/process.h"
#include "fakes/backend_process.h"
#include "orchestrator/prd_samples.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// 25 MiB, that is 25 × 1024 × 1024 bytes, the same number that appears in the 413 detail below.
constexpr std::size_t kLimit = 26214400;

// The tool makes the project under the backend's HOME before the backend starts, and the backend's
// routes then reach it by its slug.
class PrdImportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Json created = tool({"init", project_.path().string(), "-n", "Demo", "--no-git"});
    slug_ = created.value("slug", "");
    ASSERT_FALSE(slug_.empty()) << created.dump();
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
  }

  // One run of the stand-in tool beside the backend, under the backend's HOME.
  Json tool(std::vector<std::string> args) {
    core::ProcessOptions options;
    // The tool lies in bin/ beside the test binary's directory, which is found through
    // /proc/self/exe.
    options.argv = {(fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "bmad").string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.argv.push_back("--json");
    // Only HOME and PATH are passed, so the tool shares the backend's HOME and sees nothing else
    // of this process's environment.
    options.env = std::vector<std::string>{"HOME=" + backend_.home().string(), "PATH=/usr/bin:/bin"};
    options.timeout = 60s;
    core::ProcessResult result = core::run_process(options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Parsing without exceptions yields a discarded value on bad output, so callers fail on a
    // missing field instead of throwing.
    return Json::parse(result.out, nullptr, false);
  }
  // Returns the status of the "prd" row in the tool's phase list, or "" when there is no such row.
  std::string prd_status() {
    const Json status = tool({"status", slug_});
    for (const Json& row : status.value("phases", Json::array()))
      if (row.is_object() && row.value("phase", "") == "prd") return row.value("status", "");
    return "";
  }

  ClientResponse upload(const std::string& route, const std::vector<FormPart>& parts) {
    return http_request(ClientRequest{"POST", backend_.url("/api/orchestrator/projects/" + slug_ + "/" + route),
                                      {{"Content-Type", multipart_content_type()}}, multipart_body(parts), 120s});
  }
  Json upload_ok(const std::string& route, const std::vector<FormPart>& parts) {
    ClientResponse response = upload(route, parts);
    EXPECT_EQ(response.status, 200) << response.body;
    return Json::parse(response.body, nullptr, false);
  }
  fs::path prd() const { return project_.path() / "_bmad-output" / "prd.md"; }

  TempDir project_;
  // PATH is limited to the system directories, where the real pdftotext must be found.
  BackendProcess backend_{EnvMap{{"PATH", "/usr/bin:/bin"}}};
  std::string slug_;
};

TEST_F(PrdImportE2E, DocumentsOfEveryKindBecomeThePrdAndMoveItsPhase) {
  ClientResponse probe = http_get(backend_.url("/api/orchestrator/prd-import/supported"));
  ASSERT_EQ(probe.status, 200);
  EXPECT_EQ(Json::parse(probe.body)["supported"],
            (Json{{".md", true}, {".markdown", true}, {".txt", true}, {".docx", true}, {".pdf", true}}));

  // With no mode part, the import replaces the PRD word for word and moves its phase to
  // in_progress.
  Json replaced = upload_ok("prd:import", {file_part("Brief.md", "# Shop\n\nSell things.\n", "text/markdown")});
  EXPECT_EQ(replaced["path"], prd().string());
  EXPECT_EQ(replaced["phase"], (Json{{"id", "prd"}, {"status", "in_progress"}, {"error", nullptr}}));
  EXPECT_EQ(core::read_file(prd()), "# Shop\n\nSell things.\n");
  EXPECT_EQ(prd_status(), "in_progress");

  // Merge keeps the existing text and appends an addendum that opens with a conversion note.
  Json merged = upload_ok("prd:import", {file_part("risks.pdf", pdf_document({"Risks", "", "Fraud"})), {"mode", "merge"}});
  EXPECT_EQ(merged["source_extension"], ".pdf");
  EXPECT_EQ(core::read_file(prd()),
            "# Shop\n\nSell things.\n\n## Imported addendum\n\n"
            "> Imported from PDF \u2014 heading structure may need light cleanup.\n\nRisks\n\n---\n\n\n---\n\nFraud\n");

  // The composer's dispatcher, approving at once (the local user holds every role).
  Json approved = upload_ok("uploads", {file_part("final.TXT", "Final text"), {"purpose", "prd"}, {"mode", "replace"},
                                         {"auto_approve", "true"}});
  // auto_approve takes the phase straight to completed, and the PRD it replaced is kept in
  // prd.md.bak.
  EXPECT_EQ(approved["phase"]["status"], "completed");
  EXPECT_EQ(core::read_file(prd()), "Final text");
  EXPECT_EQ(core::read_file(prd().string() + ".bak").substr(0, 7), "# Shop\n");
  EXPECT_EQ(prd_status(), "completed");

  // One file is not a real DOCX and one is a PDF with no text; each is refused with 422 and its
  // own detail.
  const std::pair<FormPart, std::string> refused[] = {
      {file_part("spec.docx", "PK\x03\x04 not a document"), "could not convert 'spec.docx': it is not a DOCX document (not a zip archive)"},
      {file_part("scan.pdf", pdf_document({""})), "imported document is empty after conversion"},
  };
  for (const auto& [part, detail] : refused) {
    ClientResponse response = upload("prd:import", {part});
    EXPECT_EQ(response.status, 422) << response.body;
    EXPECT_EQ(Json::parse(response.body)["detail"], detail);
  }
  // Refused imports leave the PRD as the last accepted import wrote it.
  EXPECT_EQ(core::read_file(prd()), "Final text");
}

TEST_F(PrdImportE2E, AttachmentsAtTheLimitOverItAndSeveralOfOneNameAtOnce) {
  // Exactly kLimit bytes are accepted and stored whole.
  Json stored = upload_ok("uploads", {file_part("big.bin", std::string(kLimit, 'x'), "application/octet-stream")});
  EXPECT_EQ(stored["bytes_written"], kLimit);
  EXPECT_EQ(fs::file_size(stored["path"].get<std::string>()), kLimit);

  // One byte over the limit gives 413.
  ClientResponse over = upload("uploads", {file_part("big.bin", std::string(kLimit + 1, 'x'))});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(Json::parse(over.body)["detail"], "file exceeds 26214400 bytes");

  // Six concurrent uploads, all named notes.txt, must get six distinct ids and six files, each
  // holding its own text.
  constexpr int kUploads = 6;
  std::vector<std::thread> threads;
  std::vector<Json> answers(kUploads);
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back([&, i] { answers[i] = upload_ok("uploads", {file_part("notes.txt", "note " + std::to_string(i))}); });
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (int i = 0; i < kUploads; ++i) {
    ids.insert(answers[i].value("id", ""));
    EXPECT_EQ(core::read_file(project_.path() / answers[i].value("rel_path", "")), "note " + std::to_string(i));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kUploads));
  // The big file and the notes; nothing else (no temporary file) is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(project_.path() / "_bmad-output" / "uploads"), fs::directory_iterator()),
            kUploads + 1);
}

}  // namespace
}  // namespace corvantis::testing
