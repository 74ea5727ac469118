// The PRD import and attachment endpoints through a real server and HTTP client: multipart uploads of
// every supported type in both modes, the phase update through the real framework adapter with a
// recording tool, auto-approval by role, hostile documents (a zip bomb, a DOCTYPE, an image-only PDF),
// the size limit and one byte over, and same-named attachments sent at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "core/scoped_env.h"
#include "corvantis/account/identity.h"
#include "corvantis/core/files.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/orchestrator/prd_import.h"
#include "corvantis/orchestrator/routes.h"
#include "fakes/framework_recording_tool.h"
#include "fakes/server_harness.h"
#include "orchestrator/prd_samples.h"

namespace corvantis::orchestrator {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::FormPart;
using namespace std::chrono_literals;

// The acting user holds exactly the roles the test gives it.
class PrdRoutesIdentity : public account::IdentityProvider {
 public:
  explicit PrdRoutesIdentity(std::vector<std::string> roles) : roles_(std::move(roles)) {}
  std::string name() const override { return "test"; }
  account::User current_user() const override { return account::User("u-1", "Dana", "dana@example.com", roles_); }
  bool check(std::string_view role) const override {
    return std::find(roles_.begin(), roles_.end(), role) != roles_.end();
  }
  void enforce(std::string_view role) const override {
    if (!check(role)) throw account::IdentityError("role '" + std::string(role) + "' required");
  }

 private:
  std::vector<std::string> roles_;
};

class PrdRoutesTest : public ::testing::Test {
 protected:
  // Unsetting BMAD_SECRETS_PROVIDER keeps the host's environment out of the routes. Every tool
  // call then gets the default reply: project "demo" at the temporary directory, no phases, empty
  // stderr and exit code 0. Routes are registered before the server starts.
  PrdRoutesTest() {
    env_.unset("BMAD_SECRETS_PROVIDER");
    tool_.reply_default({Json{{"project", {{"slug", "demo"}, {"local_path", project_.path().string()}}}, {"phases", Json::array()}}.dump(), "", 0});
    OrchestratorDeps deps;
    // Both lambdas return the member when a request runs, not when the deps are built. A test can
    // therefore reassign identity_ or framework_ and the next request uses the new object, as the
    // auto-approval test does.
    deps.framework = [this] { return framework_; };
    deps.identity = [this] { return identity_; };
    // The server runs handlers on its own threads, so appends to usage_ happen under mutex_. A
    // test must take the same lock before reading usage_.
    deps.activity.record_usage = [this](const std::string& action, const Json& scope) {
      std::lock_guard lock(mutex_);
      usage_.push_back(Json{{"action", action}, {"scope", scope}});
    };
    register_import_routes(router_, deps);
    server_ = std::make_unique<testing::RunningServer>(router_);
  }

  // Every upload is a multipart POST to /projects/<slug>/<route>. The 120 second timeout leaves
  // room for the 25 MiB at-limit bodies and the zip bomb's conversion.
  testing::ClientResponse upload(const std::string& route, const std::vector<FormPart>& parts, const std::string& slug = "demo") {
    return testing::send_request("POST", server_->url("/projects/" + slug + "/" + route),
                                 {{"Content-Type", testing::multipart_content_type()}}, testing::multipart_body(parts), 120s);
  }
  // A non-200 status is recorded without stopping the test. The call then returns a null Json
  // instead of parsing an error body, so later field checks fail rather than throw.
  Json upload_ok(const std::string& route, const std::vector<FormPart>& parts) {
    auto response = upload(route, parts);
    EXPECT_EQ(response.status, 200) << response.body;
    return response.status == 200 ? Json::parse(response.body) : Json();
  }
  // The argument vectors of the tool's "phase set" calls.
  std::vector<std::vector<std::string>> phase_sets() const {
    std::vector<std::vector<std::string>> out;
    // The size guard keeps argv[1] in range for calls with one argument. Only calls starting
    // "phase set" are kept, in the order the tool received them.
    for (const auto& call : tool_.calls())
      if (call.argv.size() > 1 && call.argv[0] == "phase" && call.argv[1] == "set") out.push_back(call.argv);
    return out;
  }
  // Both paths sit under the project's _bmad-output directory. Tests create neither beforehand, so
  // their absence after a request shows the route did not write there.
  fs::path prd() const { return project_.path() / "_bmad-output" / "prd.md"; }
  fs::path uploads() const { return project_.path() / "_bmad-output" / "uploads"; }

  testing::ScopedEnv env_;
  testing::TempDir project_;
  testing::RecordingTool tool_;
  // The real adapter runs the recording tool's executable, so the routes' project lookups and
  // phase updates all arrive as recorded argv vectors.
  std::shared_ptr<framework::FrameworkAdapter> framework_ =
      std::make_shared<framework::BmadAdapter>(framework::BmadLocation{tool_.path(), std::nullopt});
  // The default user holds only "architect", the role the refusal detail names when auto-approval
  // is requested without it.
  std::shared_ptr<account::IdentityProvider> identity_ = std::make_shared<PrdRoutesIdentity>(std::vector<std::string>{"architect"});
  http::Router router_;
  std::unique_ptr<testing::RunningServer> server_;
  std::mutex mutex_;
  std::vector<Json> usage_;
};

// True when `part` occurs contiguously anywhere in argv. For example {"--status", "completed"}
// matches wherever that flag pair sits in the command.
bool has_sequence(const std::vector<std::string>& argv, const std::vector<std::string>& part) {
  return std::search(argv.begin(), argv.end(), part.begin(), part.end()) != argv.end();
}

// The probe maps each supported extension to true in import order. The extensions list comes back
// sorted alphabetically, and 26214400 is 25 × 1024 × 1024.
TEST_F(PrdRoutesTest, TheProbeAndTheComposerLists) {
  auto supported = testing::send_request("GET", server_->url("/prd-import/supported"));
  ASSERT_EQ(supported.status, 200);
  EXPECT_EQ(Json::parse(supported.body),
            (Json{{"supported", {{".md", true}, {".markdown", true}, {".txt", true}, {".docx", true}, {".pdf", true}}}}));
  auto extensions = testing::send_request("GET", server_->url("/uploads/extensions"));
  ASSERT_EQ(extensions.status, 200);
  EXPECT_EQ(Json::parse(extensions.body), (Json{{"prd_extensions", {".docx", ".markdown", ".md", ".pdf", ".txt"}},
                                                {"max_attachment_bytes", 26214400}}));
}

// Each of the four cases imports twice, once merging and once replacing, and each import issues
// one phase update, which gives the eight "phase set" calls checked at the end.
TEST_F(PrdRoutesTest, EveryTypeImportsInBothModes) {
  const std::string docx = testing::docx_package(
      testing::word_document(testing::word_paragraph("Docx goal", "Heading1")), testing::word_styles({{"Normal", "Normal"}, {"Heading1", "heading 1"}}));
  struct Case {
    std::string filename, bytes, markdown;
  };
  // Text and Markdown pass through unchanged. A DOCX heading becomes a Markdown heading, and a PDF
  // gains a notice line and a blank line before its text.
  const Case cases[] = {
      {"Brief.MD", "# Markdown brief\n", "# Markdown brief\n"},
      {"notes.txt", "Plain notes", "Plain notes"},
      {"spec.docx", docx, "# Docx goal\n"},
      {"spec.pdf", testing::pdf_document({"Pdf goal"}),
       "> Imported from PDF \u2014 heading structure may need light cleanup.\n\nPdf goal\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    // The PRD is rewritten at the start of every case, so each merge starts from the same "#
    // Existing\n".
    core::atomic_write(prd(), "# Existing\n");
    Json merged = upload_ok("prd:import", {testing::file_part(c.filename, c.bytes), {"mode", "merge"}});
    // A merge appends a blank line, "## Imported addendum", a blank line, the trimmed import and a
    // newline. For Brief.MD that gives "# Existing\n\n## Imported addendum\n\n# Markdown brief\n".
    const std::string expected_merge = "# Existing\n\n## Imported addendum\n\n" + std::string(core::trim(c.markdown)) + "\n";
    EXPECT_EQ(core::read_file(prd()), expected_merge);
    EXPECT_EQ(merged["mode"], "merge");
    EXPECT_EQ(merged["bytes_written"], expected_merge.size());

    // Without a mode field the import replaces the PRD. The previous content, here the merged
    // text, is kept in prd.md.bak.
    Json replaced = upload_ok("prd:import", {testing::file_part(c.filename, c.bytes)});
    EXPECT_EQ(core::read_file(prd()), c.markdown);
    EXPECT_EQ(core::read_file(prd().string() + ".bak"), expected_merge);
    // The answer reports the lower-cased extension, so "Brief.MD" is reported the same as a
    // lower-case name. The phase stays in_progress with a null error.
    EXPECT_EQ(replaced, (Json{{"ok", true},
                              {"slug", "demo"},
                              {"path", prd().string()},
                              {"bytes_written", c.markdown.size()},
                              {"mode", "replace"},
                              {"source_extension", core::to_lower(last_extension(c.filename))},
                              {"phase", {{"id", "prd"}, {"status", "in_progress"}, {"error", nullptr}}}}));
  }
  auto sets = phase_sets();
  ASSERT_EQ(sets.size(), 8u);
  // The phase update names the artifact by its path relative to the project root and names "pm" as
  // the agent.
  EXPECT_TRUE(has_sequence(sets[0], {"demo", "prd", "--status", "in_progress", "--artifact-path", "_bmad-output/prd.md",
                                     "--agent", "pm"}));
}

// The default identity is an architect, so "true" completes the phase and exactly one phase update
// carries status completed.
TEST_F(PrdRoutesTest, AutoApprovalCompletesThePhaseOnlyForAnApprover) {
  Json answer = upload_ok("prd:import", {testing::file_part("a.md", "Approved"), {"auto_approve", "true"}});
  EXPECT_EQ(answer["phase"]["status"], "completed");
  ASSERT_EQ(phase_sets().size(), 1u);
  EXPECT_TRUE(has_sequence(phase_sets()[0], {"--status", "completed"}));

  // Swapping the provider takes effect at once because the deps lambda reads identity_ per
  // request.
  identity_ = std::make_shared<PrdRoutesIdentity>(std::vector<std::string>{"business", "developer"});
  // Both routes refuse with 403 before writing anything: the PRD still holds "Approved" and no
  // second phase update appears. The "uploads" route gets purpose "prd" so it takes the same path.
  for (const char* route : {"prd:import", "uploads"}) {
    auto refused = upload(route, {testing::file_part("b.md", "Sneaky"), {"auto_approve", "yes"}, {"purpose", "prd"}});
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(Json::parse(refused.body)["detail"], "role 'architect' required");
  }
  EXPECT_EQ(core::read_file(prd()), "Approved");
  EXPECT_EQ(phase_sets().size(), 1u);
  // Without auto-approval the same user may import for review.
  EXPECT_EQ(upload_ok("prd:import", {testing::file_part("b.md", "For review")})["phase"]["status"], "in_progress");
}

TEST_F(PrdRoutesTest, HostileAndEmptyDocumentsAreRefusedWithoutTouchingThePrd) {
  core::atomic_write(prd(), "# Keep me\n");
  // About 300 MiB of XML in a package of a few hundred kilobytes.
  std::size_t produced = 0;
  // The generator writes the document head on its first call and then one MiB of spaces per call.
  // Once 300 MiB (314572800 bytes) of padding exist, it closes the body and stops. That total
  // exceeds the 268435456-byte (256 MiB) limit in the expected detail.
  testing::PartGenerator bomb = [&](std::string& out) {
    if (produced == 0) out = testing::word_document_head();
    if (produced >= (300u << 20)) {
      out += "</w:body></w:document>";
      return false;
    }
    out.append(1u << 20, ' ');
    produced += 1u << 20;
    return true;
  };
  const std::string bomb_docx = testing::zip_package({{"word/document.xml", "", bomb}});
  // Deflate shrinks the runs of spaces to under 2 MiB. The refusal must therefore come from the
  // inflation check, not from the 25 MiB upload limit.
  ASSERT_LT(bomb_docx.size(), 2u << 20);
  // The entities nest only two levels. The expected refusal is for the declaration itself, before
  // any expansion.
  const std::string doctype_docx = testing::docx_package(
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">]>"
      "<w:document xmlns:w=\"" + std::string(testing::kWordNs) + "\"><w:body><w:p><w:r><w:t>&lol2;</w:t></w:r></w:p></w:body></w:document>");
  struct Case {
    std::string filename, bytes;
    long status;
    std::string detail;
  };
  // 422 covers content that fails conversion or is empty afterwards, including the image-only page
  // from pdf_document({""}). 400 covers an empty body or a missing extension, and 415 an unknown
  // extension.
  const Case cases[] = {
      {"bomb.docx", bomb_docx, 422, "could not convert 'bomb.docx': it inflates to more than 268435456 bytes of XML"},
      {"lol.docx", doctype_docx, 422,
       "could not convert 'lol.docx': it holds a document type declaration, which a DOCX document never needs"},
      {"corrupt.docx", "PK\x03\x04 truncated", 422, "could not convert 'corrupt.docx': it is not a DOCX document (not a zip archive)"},
      {"scan.pdf", testing::pdf_document({""}), 422, "imported document is empty after conversion"},
      {"blank.txt", "  \n\n ", 422, "imported document is empty after conversion"},
      {"empty.md", "", 400, "empty upload"},
      {"README", "text", 400, "cannot determine file type for 'README': no extension"},
      {"slides.pptx", "x", 415, "unsupported file type '.pptx'; supported: .md, .markdown, .txt, .docx, .pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    auto response = upload("prd:import", {testing::file_part(c.filename, c.bytes)});
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(Json::parse(response.body)["detail"], c.detail);
  }
  // The mode is validated against replace|merge, and any other value is a 400.
  auto bad_mode = upload("prd:import", {testing::file_part("a.md", "x"), {"mode", "append"}});
  EXPECT_EQ(bad_mode.status, 400);
  EXPECT_EQ(Json::parse(bad_mode.body)["detail"], "invalid mode 'append'; expected replace|merge");
  // After every refusal above, the PRD keeps its text and the tool received no phase update.
  EXPECT_EQ(core::read_file(prd()), "# Keep me\n");
  EXPECT_TRUE(phase_sets().empty());
}

TEST_F(PrdRoutesTest, UploadsAtTheLimitAreTakenAndOneByteOverIsRefused) {
  const std::string at_limit(kMaxUploadBytes, 'a');
  Json stored = upload_ok("uploads", {testing::file_part("big.bin", at_limit, "application/octet-stream")});
  EXPECT_EQ(stored["bytes_written"], kMaxUploadBytes);
  EXPECT_EQ(fs::file_size(stored["path"].get<std::string>()), kMaxUploadBytes);
  Json imported = upload_ok("prd:import", {testing::file_part("big.txt", at_limit)});
  EXPECT_EQ(imported["bytes_written"], kMaxUploadBytes);

  // One byte over is a 413 on both routes, with the limit written in decimal.
  const std::string over(kMaxUploadBytes + 1, 'a');
  for (const char* route : {"uploads", "prd:import"}) {
    auto response = upload(route, {testing::file_part("over.txt", over)});
    EXPECT_EQ(response.status, 413) << route;
    EXPECT_EQ(Json::parse(response.body)["detail"], "file exceeds 26214400 bytes");
  }
  // Only the at-limit attachment exists in uploads: the refused bodies left no file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(uploads()), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::file_size(prd()), kMaxUploadBytes);
}

// The answer trims the content type and drops its parameter, " image/png ; q=1" becoming
// "image/png". The id keeps the name's last component with the space turned into an underscore,
// after a prefix ending in "__".
TEST_F(PrdRoutesTest, AttachmentsAreStoredAndRecorded) {
  Json answer = upload_ok("uploads", {testing::file_part("../Mock up.PNG", "\x89PNG", " image/png ; q=1")});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["purpose"], "attachment");
  EXPECT_EQ(answer["content_type"], "image/png");
  EXPECT_EQ(answer["bytes_written"], 4);
  const std::string id = answer["id"];
  EXPECT_TRUE(id.ends_with("__Mock_up.PNG")) << id;
  EXPECT_EQ(answer["rel_path"], "_bmad-output/uploads/" + id);
  EXPECT_EQ(core::read_file(uploads() / id), "\x89PNG");
  // usage_ is written from a server thread, so it is read under the same mutex.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(usage_.size(), 1u);
  // The usage record keeps the client's raw filename and a content type trimmed only at its ends.
  EXPECT_EQ(usage_[0], (Json{{"action", "project.upload_attachment"},
                             {"scope", {{"slug", "demo"}, {"filename", "../Mock up.PNG"}, {"content_type", "image/png ; q=1"}}}}));
}

// The purpose is trimmed and lower-cased, so " PRD " imports into the PRD. Through this route the
// default mode is merge, and no uploads directory is created.
TEST_F(PrdRoutesTest, PurposeChoosesTheDestination) {
  core::atomic_write(prd(), "# PRD\n");
  Json merged = upload_ok("uploads", {testing::file_part("more.md", "More"), {"purpose", " PRD "}});
  EXPECT_EQ(merged["mode"], "merge");
  EXPECT_EQ(core::read_file(prd()), "# PRD\n\n## Imported addendum\n\nMore\n");
  EXPECT_FALSE(fs::exists(uploads()));

  // The refusal quotes the purpose lower-cased, "Video" becoming "video".
  auto unknown = upload("uploads", {testing::file_part("a.md", "x"), {"purpose", "Video"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Json::parse(unknown.body)["detail"], "unsupported purpose 'video'; expected attachment|prd");
  // An empty file on the uploads route is a 422, while the same empty body on prd:import is a 400.
  auto empty = upload("uploads", {testing::file_part("a.md", "")});
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(Json::parse(empty.body)["detail"], "empty upload");
}

TEST_F(PrdRoutesTest, FormFieldsAreValidated) {
  struct Case {
    std::vector<FormPart> parts;
    Json loc;
  };
  // A missing file part and a file sent as a plain field without a filename both report loc
  // ["body", "file"]. An unreadable boolean reports its own field.
  const Case cases[] = {
      {{{"mode", "replace"}}, Json::array({"body", "file"})},
      {{{"file", "not a file"}}, Json::array({"body", "file"})},
      {{testing::file_part("a.md", "x"), {"auto_approve", "perhaps"}}, Json::array({"body", "auto_approve"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loc.dump());
    auto response = upload("prd:import", c.parts);
    ASSERT_EQ(response.status, 422) << response.body;
    EXPECT_EQ(Json::parse(response.body)["detail"][0]["loc"], c.loc);
  }
  // A JSON body is a 400, and no PRD is created by any request in this test.
  auto not_multipart = testing::send_request("POST", server_->url("/projects/demo/prd:import"),
                                             {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(not_multipart.status, 400);
  EXPECT_FALSE(fs::exists(prd()));
}

TEST_F(PrdRoutesTest, AnUnknownProjectIsNotFoundAndAFailedPhaseUpdateIsReported) {
  // A tool that exits 1 makes the project unknown, and both routes answer 404.
  tool_.reply_default({"", "project 'ghost' not found", 1});
  for (const char* route : {"prd:import", "uploads"}) {
    auto response = upload(route, {testing::file_part("a.md", "x")}, "ghost");
    EXPECT_EQ(response.status, 404) << route;
  }
  // Known to the tool, gone from the disk.
  tool_.reply_default({Json{{"project", {{"slug", "demo"}, {"local_path", (project_.path() / "gone").string()}}}}.dump(), "", 0});
  // The tool knows the project but its local path is missing: the answer is 404, and the route
  // does not create the directory.
  auto gone = upload("prd:import", {testing::file_part("a.md", "x")});
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_FALSE(fs::exists(project_.path() / "gone"));

  // reset clears the earlier calls and replies, so the default reply must be set again before
  // scripting the failing call.
  tool_.reset();
  tool_.reply_default({Json{{"project", {{"slug", "demo"}, {"local_path", project_.path().string()}}}, {"phases", Json::array()}}.dump(), "", 0});
  tool_.reply(3, {"", "phase store is locked", 2});  // status, status, then the phase update
  // A failed phase update does not undo the write or the 200. The answer keeps in_progress and
  // carries the tool's stderr in phase.error.
  Json answer = upload_ok("prd:import", {testing::file_part("a.md", "Written anyway")});
  EXPECT_EQ(core::read_file(prd()), "Written anyway");
  EXPECT_EQ(answer["phase"]["status"], "in_progress");
  EXPECT_NE(answer["phase"]["error"].get<std::string>().find("phase store is locked"), std::string::npos) << answer.dump();
}

// _bmad-output is a link to a directory outside the project. The import answers 409 and nothing is
// written into the link's target.
TEST_F(PrdRoutesTest, APrdArtifactLinkedOutsideTheProjectIsNotWritten) {
  testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), project_.path() / "_bmad-output");
  auto response = upload("prd:import", {testing::file_part("a.md", "x")});
  EXPECT_EQ(response.status, 409) << response.body;
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Eight uploads of "same.txt" run at once. Each gets its own id, and each file holds exactly the
// bytes its own request sent.
TEST_F(PrdRoutesTest, SameNamedAttachmentsSentAtOnceAreAllKept) {
  constexpr int kUploads = 8;
  std::vector<std::thread> threads;
  std::vector<Json> answers(kUploads);
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back([&, i] { answers[i] = upload_ok("uploads", {testing::file_part("same.txt", "copy " + std::to_string(i))}); });
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (int i = 0; i < kUploads; ++i) {
    ids.insert(answers[i]["id"].get<std::string>());
    EXPECT_EQ(core::read_file(answers[i]["path"].get<std::string>()), "copy " + std::to_string(i));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kUploads));
}

}  // namespace
}  // namespace corvantis::orchestrator
