// The MCP client against the reference servers published on the npm registry (installed from the
// lockfile in tests/mcp_servers): server-everything over stdio and over streamable HTTP, and
// server-filesystem over stdio.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/mcp_servers.h"
#include "fakes/test_support.h"

namespace corvantis::mcp {
namespace {

using core::Json;
using namespace std::chrono_literals;

// A minute for starting and for each call, since these servers run as separate processes installed
// from the npm registry.
Limits reference_limits() {
  Limits limits;
  limits.start_timeout = 60s;
  limits.call_timeout = 60s;
  return limits;
}

// Linear search by exact name.
bool has_tool(const std::vector<ToolInfo>& tools, const std::string& name) {
  return std::any_of(tools.begin(), tools.end(), [&](const ToolInfo& t) { return t.name == name; });
}

// Lists the tools, echoes a text and names the tiny image, as the agent would.
void exercise_everything(Session& session) {
  auto tools = session.list_tools();
  EXPECT_TRUE(has_tool(tools, "echo"));
  EXPECT_TRUE(has_tool(tools, "get-tiny-image"));

  // The non-ASCII text checks that UTF-8 survives the round trip; find rather than equality allows
  // text around the echo.
  CallResult echoed = session.call_tool("echo", Json{{"message", "round trip ü"}});
  EXPECT_FALSE(echoed.is_error);
  EXPECT_NE(echoed.text.find("round trip ü"), std::string::npos) << echoed.text;

  // The image must come back as a named placeholder with its MIME type, not as its data.
  CallResult image = session.call_tool("get-tiny-image", Json::object());
  EXPECT_FALSE(image.is_error);
  EXPECT_NE(image.text.find("[image: image/png, "), std::string::npos) << image.text;
  EXPECT_LT(image.text.size(), 2000u) << "the image must be named, not inlined";

  // An unknown tool is expected as a result with is_error set, not as a thrown McpError.
  CallResult unknown = session.call_tool("no-such-tool", Json::object());
  EXPECT_TRUE(unknown.is_error) << unknown.text;
}

TEST(McpReferenceServerTest, EverythingOverStdio) {
  // Fails at once, with the text of reference_servers_missing(), when the installed server scripts
  // cannot be found.
  ASSERT_FALSE(testing::reference_server_script("mcp-server-everything").empty()) << testing::reference_servers_missing();
  auto session = make_session(testing::everything_stdio_params(), reference_limits());
  exercise_everything(*session);
  session->close();
}

TEST(McpReferenceServerTest, EverythingOverStreamableHttp) {
  ASSERT_FALSE(testing::reference_server_script("mcp-server-everything").empty()) << testing::reference_servers_missing();
  testing::EverythingHttpServer server;
  // ready() must hold before params() is handed to make_session.
  ASSERT_TRUE(server.ready());
  auto session = make_session(server.params(), reference_limits());
  exercise_everything(*session);
  session->close();
}

TEST(McpReferenceServerTest, FilesystemReadsAFileInItsRoot) {
  ASSERT_FALSE(testing::reference_server_script("mcp-server-filesystem").empty()) << testing::reference_servers_missing();
  testing::TempDir dir;
  // The canonical path serves both as the server's root and in the file argument, so the two agree
  // even when the temporary directory is reached through a symlink.
  const auto root = std::filesystem::canonical(dir.path());
  testing::write_text(root / "notes.txt", "first line\nsecond line\n");
  auto session = make_session(testing::filesystem_stdio_params(root), reference_limits());
  auto tools = session->list_tools();
  ASSERT_TRUE(has_tool(tools, "read_text_file"));
  CallResult read = session->call_tool("read_text_file", Json{{"path", (root / "notes.txt").string()}});
  EXPECT_FALSE(read.is_error) << read.text;
  EXPECT_EQ(read.text, "first line\nsecond line\n");

  // A path outside the root must be refused by the server as an error result.
  CallResult outside = session->call_tool("read_text_file", Json{{"path", "/etc/hostname"}});
  EXPECT_TRUE(outside.is_error) << outside.text;
  session->close();
}

}  // namespace
}  // namespace corvantis::mcp
