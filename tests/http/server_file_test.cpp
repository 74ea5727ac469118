// File responses streamed from disk.
#include <gtest/gtest.h>

#include "corvantis/http/server.h"
#include "fakes/test_support.h"
#include "fakes/server_harness.h"

namespace corvantis::http {
namespace {

using testing::send_request;
using testing::RunningServer;
using testing::TempDir;

// Writes three files and a subdirectory into a fresh TempDir, then starts a server whose single
// route serves the named file from there. The route takes an optional media type from ?type and a
// download name from ?download.
class ServerFileTest : public ::testing::Test {
 protected:
  ServerFileTest() {
    testing::write_text(dir_ / "notes.md", "# Notes\n");
    // 8 signature bytes plus 100000 zero bytes, so the expected size is 100008.
    testing::write_text(dir_ / "logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100000, '\0'));
    testing::write_text(dir_ / "data.bin", "raw");
    std::filesystem::create_directory(dir_ / "folder");
    auto router = std::make_shared<Router>();
    // The lambda captures this to reach dir_, and the server is started only after the files
    // exist.
    router->get("/files/{name}", [this](const Request& request) {
      auto path = dir_ / request.param("name");
      if (request.query.has("download")) return Response::file_response(path, {}, request.query.get("download"));
      if (request.query.has("type")) return Response::file_response(path, *request.query.get("type"));
      return Response::file_response(path);
    });
    server_ = std::make_unique<RunningServer>(router);
  }

  // Members are destroyed in reverse declaration order, so server_ goes before dir_.
  TempDir dir_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(ServerFileTest, ServesFilesWithTheirMediaType) {
  struct Case {
    std::string name;
    std::string type;
    std::size_t size;
  };
  // The text type gains "; charset=utf-8" while image/png and octet-stream do not. content-length
  // must equal the file size.
  for (const auto& c : {Case{"notes.md", "text/markdown; charset=utf-8", 8}, Case{"logo.png", "image/png", 100008},
                        Case{"data.bin", "application/octet-stream", 3}}) {
    auto response = send_request("GET", server_->url("/files/" + c.name));
    EXPECT_EQ(response.status, 200) << c.name;
    EXPECT_EQ(response.header("content-type"), c.type) << c.name;
    EXPECT_EQ(response.body.size(), c.size) << c.name;
    EXPECT_EQ(response.header("content-length"), std::to_string(c.size)) << c.name;
  }
  EXPECT_EQ(send_request("GET", server_->url("/files/notes.md")).body, "# Notes\n");
  EXPECT_EQ(send_request("GET", server_->url("/files/notes.md?type=text/plain")).header("content-type"),
            "text/plain; charset=utf-8");
}

// A missing file and a directory both give the JSON 404, and the allowed Origin is still echoed on
// it.
TEST_F(ServerFileTest, MissingFilesAndDirectoriesAre404) {
  for (const std::string name : {"absent.txt", "folder"}) {
    auto response = send_request("GET", server_->url("/files/" + name), {{"Origin", "http://127.0.0.1:1420"}});
    EXPECT_EQ(response.status, 404) << name;
    EXPECT_EQ(response.body, R"({"detail":"File not found"})") << name;
    EXPECT_EQ(response.header("access-control-allow-origin"), "http://127.0.0.1:1420") << name;
  }
}

TEST_F(ServerFileTest, DownloadNameAndHead) {
  auto download = send_request("GET", server_->url("/files/notes.md?download=PRD%20v2.md"));
  EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"PRD v2.md\"");
  // For a"bé.md, filename= gets a fallback with the quote and each of the two UTF-8 bytes of é
  // replaced by underscores, and filename* carries the percent-encoded original.
  auto quoted = send_request("GET", server_->url("/files/notes.md?download=a%22b%C3%A9.md"));
  EXPECT_EQ(quoted.header("content-disposition"), "attachment; filename=\"a_b__.md\"; filename*=UTF-8''a%22b%C3%A9.md");

  // HEAD must report the GET headers, including the full length, but send no body.
  auto head = send_request("HEAD", server_->url("/files/logo.png"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "100008");
  EXPECT_EQ(head.header("content-type"), "image/png");
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace corvantis::http
