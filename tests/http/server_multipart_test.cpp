// Multipart uploads through a real request: the body is parsed while it arrives and handed to the
// route as Request::form.
#include <gtest/gtest.h>

#include "corvantis/core/json.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/multipart.h"
#include "corvantis/http/server.h"
#include "fakes/test_support.h"
#include "fakes/server_harness.h"

namespace corvantis::http {
namespace {

using core::Json;
using testing::ClientResponse;
using testing::send_request;
using testing::RunningServer;

// The per-file limit on both routes. Tests send exactly this many bytes, one more, and 200 times
// as many.
constexpr std::size_t kFileLimit = 1000;
constexpr const char* kBoundary = "----corvantis-test-boundary";

// Builds two parts: a text field named note and a file part named file, with a filename and
// content type. The body ends with the boundary followed by two dashes, and every line break is
// CRLF.
std::string form_body(const std::string& note, const std::string& file_data) {
  std::string dash = std::string("--") + kBoundary;
  return dash + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + note + "\r\n" + dash +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"prd.md\"\r\n"
         "Content-Type: text/markdown\r\n\r\n" +
         file_data + "\r\n" + dash + "--\r\n";
}

// Reports what the route received; an exceeded file part is refused with 413, as a route would.
Response describe_upload(const Request& request) {
  // A 500 here means the route got no parsed form, even though it was registered with multipart
  // limits.
  if (!request.form) throw HttpError(500, "no form");
  const MultipartPart* file = request.form->find("file");
  if (!file) throw HttpError(422, "file missing");
  Json summary{{"note", request.form->text("note").value_or("")},
               {"filename", file->filename.value_or("")},
               {"content_type", file->content_type},
               {"held", file->data.size()},
               {"size", file->size},
               {"exceeded", file->exceeded},
               {"body_empty", request.body.empty()}};
  // Answers 413 only when the file part exceeded its limit. The summary stays in the body, so
  // tests can still read held and size.
  return Response::json(summary, file->exceeded ? 413 : 200);
}

class ServerMultipartTest : public ::testing::Test {
 protected:
  ServerMultipartTest() {
    auto router = std::make_shared<Router>();
    RouteOptions options;
    MultipartLimits limits;
    limits.max_file_bytes = kFileLimit;
    options.multipart = limits;
    router->post("/upload", describe_upload, options);
    // Keeps the multipart limits and adds a 4096-byte cap on the whole body, so /capped tests both
    // limits together.
    RouteOptions capped = options;
    capped.max_body_bytes = 4096;
    router->post("/capped", describe_upload, capped);
    server_ = std::make_unique<RunningServer>(router);
  }

  // Sends the multipart Content-Type with the same boundary that form_body writes. With chunked,
  // Transfer-Encoding is added so the body has no declared length.
  ClientResponse upload(const std::string& path, const std::string& body, bool chunked = false) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};
    if (chunked) headers.emplace_back("Transfer-Encoding", "chunked");
    return send_request("POST", server_->url(path), headers, body);
  }

  std::unique_ptr<RunningServer> server_;
};

TEST_F(ServerMultipartTest, FieldAndFileReachTheHandler) {
  ClientResponse response = upload("/upload", form_body("hello", "# PRD\n"));
  ASSERT_EQ(response.status, 200) << response.body;
  // held and size are both 6 for the 6-byte file. body_empty is true, so a parsed multipart body
  // is not also left in Request::body.
  EXPECT_EQ(core::parse_json_or_discarded(response.body),
            Json::parse(R"({"note":"hello","filename":"prd.md","content_type":"text/markdown","held":6,"size":6,)"
                        R"("exceeded":false,"body_empty":true})"));
}

TEST_F(ServerMultipartTest, FileSizeLimitIsExactAndExcessIsNotHeld) {
  ClientResponse exact = upload("/upload", form_body("n", std::string(kFileLimit, 'a')));
  EXPECT_EQ(exact.status, 200) << exact.body;
  // 1000 bytes equals the limit, and it is held whole with a 200.
  EXPECT_EQ(core::parse_json_or_discarded(exact.body)["held"], kFileLimit);

  ClientResponse over = upload("/upload", form_body("n", std::string(kFileLimit + 1, 'a')));
  EXPECT_EQ(over.status, 413);
  Json summary = core::parse_json_or_discarded(over.body);
  EXPECT_EQ(summary["exceeded"], true);
  // One byte over gives held 1001 (limit + 1). That is enough to tell an exceeded file from one
  // exactly at the limit.
  EXPECT_EQ(summary["held"], kFileLimit + 1);

  // Far larger files are still only held up to limit + 1 bytes (sent chunked: no declared length).
  ClientResponse huge = upload("/upload", form_body("n", std::string(200 * kFileLimit, 'b')), true);
  EXPECT_EQ(huge.status, 413);
  summary = core::parse_json_or_discarded(huge.body);
  // 200000 bytes are sent, yet held stays at 1001.
  EXPECT_EQ(summary["held"], kFileLimit + 1);
  EXPECT_EQ(summary["exceeded"], true);
}

TEST_F(ServerMultipartTest, TotalBodyCapStillApplies) {
  // The file is also over its 1000-byte limit, but the expected answer is the generic
  // body-too-large detail, not the handler's summary. The 4096-byte body cap ends the request
  // first.
  ClientResponse response = upload("/capped", form_body("n", std::string(8000, 'c')), true);
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(response.body, R"({"detail":"Request body too large"})");
}

TEST_F(ServerMultipartTest, MalformedBodiesAre400) {
  EXPECT_EQ(upload("/upload", "this is not multipart").status, 400);
  std::string unterminated = form_body("n", "data");
  // Dropping the last 10 bytes removes the closing dashes, the CRLF and the end of the final
  // boundary, so the body never terminates.
  unterminated.resize(unterminated.size() - 10);
  EXPECT_EQ(upload("/upload", unterminated).status, 400);
  // A JSON Content-Type on a multipart route is also expected to get 400.
  auto wrong_type = send_request("POST", server_->url("/upload"), {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(wrong_type.status, 400);
}

}  // namespace
}  // namespace corvantis::http
