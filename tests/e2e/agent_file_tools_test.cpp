// The file tools through the real backend: a turn against the fake model provider in a project that a
// stand-in framework tool resolves, with real files, links and a real hook script.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/net/sse_parser.h"
#include "fakes/backend_process.h"
#include "fakes/fake_model_provider.h"
#include "fakes/framework_recording_tool.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

class AgentFileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bmad_.reply_default({.out = Json{{"project", Json{{"slug", "demo"}, {"local_path", project_.path().string()}}}}.dump()});
    backend_ = std::make_unique<BackendProcess>(EnvMap{{"HOME", home_.path().string()},
                                                       {"ANTHROPIC_API_KEY", "test-key"},
                                                       {"ANTHROPIC_BASE_URL", provider_.anthropic_base_url()},
                                                       {"CORVANTIS_BMAD_BIN", bmad_.path()}});
    ASSERT_TRUE(backend_->start()) << backend_->stderr_text();
  }

  // Runs one turn in the project and returns the tool_result events by call id.
  std::map<std::string, Json> turn(std::vector<FakeToolCall> calls) {
    // Queue order matters: the first model reply issues every tool call of the test at once, and
    // the second ends the turn with text, so each turn makes exactly two model requests.
    provider_.enqueue(FakeReply::tools(std::move(calls)));
    provider_.enqueue(FakeReply::text("Done."));
    ClientRequest request{.method = "POST",
                          .url = backend_->url("/api/agent/chat"),
                          .body = Json{{"thread_id", "files"}, {"text", "go"}, {"project_id", "demo"}}.dump(),
                          .timeout = 60s};
    request.headers = {{"Content-Type", "application/json"}};
    ClientResponse response = http_request(request);
    EXPECT_EQ(response.status, 200) << response.body;
    std::map<std::string, Json> results;
    // Only tool_result events are kept. If two results shared a tool_id, the later one would
    // overwrite the earlier in the map.
    net::SseParser parser([&](const net::SseEvent& e) {
      if (e.event == "tool_result") {
        Json data = Json::parse(e.data);
        results[data["tool_id"].get<std::string>()] = data;
      }
    });
    // The whole SSE body is parsed after the response has completed. finish() delivers a last
    // event that was not followed by a blank line.
    parser.feed(response.body);
    parser.finish();
    return results;
  }

  // HOME for the backend process, so its state such as the env file and event logs stays inside a
  // temporary directory.
  TempDir home_;
  TempDir project_;
  // A directory outside the project, used as the target of links that lead out of the project
  // root.
  TempDir outside_;
  RecordingTool bmad_;
  FakeModelProvider provider_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(AgentFileToolsTest, ATurnReadsAndWritesInsideTheProjectOnly) {
  write_text(project_ / "run.sh", "echo old\n");
  fs::permissions(project_ / "run.sh", fs::perms(0755));
  write_text(outside_ / "secret.txt", "secret");
  // leak.txt sits inside the project but resolves to a file outside it, so the tools have to judge
  // a path after following the link, not by its spelling.
  fs::create_symlink(outside_ / "secret.txt", project_ / "leak.txt");

  auto results = turn({FakeToolCall{"c_read", "read_file", R"({"path": "run.sh"})"},
                       FakeToolCall{"c_write", "write_file", R"({"path": "run.sh", "content": "echo new\n"})"},
                       FakeToolCall{"c_leak", "read_file", R"({"path": "leak.txt"})"},
                       FakeToolCall{"c_leak_write", "write_file", R"({"path": "leak.txt", "content": "pwned"})"}});

  // The read result's preview is itself a JSON string. The size 9 is the byte count of "echo
  // old\n".
  EXPECT_EQ(Json::parse(results["c_read"]["preview"].get<std::string>()),
            (Json{{"path", "run.sh"}, {"content", "echo old\n"}, {"size", 9}, {"truncated", false}}));
  const Json& wrote = results["c_write"];
  EXPECT_EQ(wrote["diff_path"], "run.sh");
  EXPECT_EQ(wrote["diff_before"], "echo old\n");
  EXPECT_EQ(wrote["diff_after"], "echo new\n");
  // 9 bytes is the length of "echo new\n".
  EXPECT_EQ(wrote["preview"], "wrote 9 bytes → run.sh");
  // The refusal message names the link's resolved target, not the "leak.txt" the model asked for.
  const std::string refused = "path outside project root: " + (outside_ / "secret.txt").string();
  EXPECT_NE(results["c_leak"]["preview"].get<std::string>().find("read_file failed: " + refused), std::string::npos)
      << results["c_leak"].dump();

  EXPECT_EQ(core::read_file(project_ / "run.sh"), "echo new\n");
  struct stat st {};
  ASSERT_EQ(::stat((project_ / "run.sh").c_str(), &st), 0);
  // The write replaced the content but kept the executable mode that was set before the turn.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The refused write through the link left the outside file unchanged.
  EXPECT_EQ(core::read_file(outside_ / "secret.txt"), "secret");

  // The model got the read back as spaced JSON.
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // dump() escapes the inner quotes, hence the backslashes. The spaced ", " and ": " separators
  // show the exact text the model was sent as the read result.
  EXPECT_NE(requests[1].body.dump().find(R"(\"size\": 9, \"truncated\": false)"), std::string::npos);
  // The refused write's failure also reached the model in the second request, although its
  // tool_result event is not checked above.
  EXPECT_NE(requests[1].body.dump().find("write_file failed: " + refused), std::string::npos);
}

TEST_F(AgentFileToolsTest, AHookBlocksARead) {
  write_text(project_ / "notes.txt", "private");
  // The hook writes its reason to stderr and exits with status 2. The expected result shows that
  // this status blocks the read and that the stderr text becomes the reason.
  write_text(project_ / ".corvantis/hooks/no-notes.sh", "echo 'notes are private' >&2; exit 2\n");
  write_text(project_ / ".corvantis/hooks.json",
             R"({"hooks": [{"name": "no-notes", "events": ["pre_read"], "script": ".corvantis/hooks/no-notes.sh"}]})");

  auto results = turn({FakeToolCall{"c1", "read_file", R"({"path": "notes.txt"})"}});
  // The block result is compared as an exact preview string, so key order and spacing are part of
  // this expectation.
  EXPECT_EQ(results["c1"]["preview"],
            R"({"blocked": true, "hook": "no-notes", "reason": "notes are private", "path": "notes.txt"})");
}

}  // namespace
}  // namespace corvantis::testing
