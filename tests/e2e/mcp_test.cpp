// MCP servers through the real backend: a project made through it by the embedded stand-in tool, servers saved
// through the Connections routes, and turns against the fake model provider in which the model calls a
// tool of the reference server-everything over stdio and over streamable HTTP; our fake server stands
// in where a test needs a server to prove it was (not) started.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "fakes/agent_client.h"
#include "fakes/backend_process.h"
#include "fakes/fake_model_provider.h"
#include "fakes/mcp_servers.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// Each test gets a backend whose OpenAI-compatible provider is the fake, and a project "App"
// created through the orchestrator route; slug_ and root_ name that project in the Connections and
// chat calls.
class McpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend must be up before the create route is called; if it fails to start, its stderr
    // is the failure message.
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
    auto created = post(backend_, "/api/orchestrator/projects",
                        Json{{"path", (projects_.path() / "app").string()}, {"name", "App"}, {"git_init", false}});
    ASSERT_EQ(created.status, 200) << created.body;
    slug_ = Json::parse(created.body)["slug"];
    // fs::canonical needs the directory to exist, so it runs only after the create has returned
    // 200; diagnose sends this resolved path as project_root.
    root_ = fs::canonical(projects_.path() / "app");
  }

  // Every Connections route goes through here. The status check is an EXPECT, so a wrong status is
  // reported with method, path and body, and the test goes on with whatever the body parses to.
  Json call(const std::string& method, const std::string& path, const Json& body, long status = 200) {
    ClientRequest request{.method = method, .url = backend_.url("/api/connections" + path), .body = body.dump(), .timeout = 120s};
    request.headers = {{"Content-Type", "application/json"}};
    ClientResponse response = http_request(request);
    EXPECT_EQ(response.status, status) << method << " " << path << ": " << response.body;
    return core::parse_json_or_discarded(response.body);
  }
  Json get(const std::string& path) {
    ClientResponse response = http_get(backend_.url("/api/connections" + path));
    EXPECT_EQ(response.status, 200) << path << ": " << response.body;
    return core::parse_json_or_discarded(response.body);
  }
  Json diagnose() { return call("POST", "/mcp/diagnose", Json{{"project_root", root_.string()}}); }

  // Reads the OpenAI-style tool list of one provider request:
  // {"tools":[{"function":{"name":"everything_echo"}}]} gives ["everything_echo"].
  std::vector<std::string> offered_tools(const FakeModelRequest& request) {
    std::vector<std::string> names;
    for (const Json& t : request.body["tools"]) names.push_back(t["function"]["name"]);
    return names;
  }
  // One turn in which the model calls `tool_name` with `args` and then answers; the result it was sent.
  Json turn_calling(const std::string& thread, const std::string& tool_name, const Json& args) {
    return turn_calling(backend_, thread, tool_name, args);
  }
  // Queues two fake replies, a tool call with id "mcp-call" and then the text "Done.", so the turn
  // ends after one tool round. The last provider request is the one that carried the tool's result
  // back, and the result is looked up there by that id. A turn that never reached the provider
  // gives null.
  Json turn_calling(BackendProcess& backend, const std::string& thread, const std::string& tool_name, const Json& args) {
    provider_.enqueue(FakeReply::tools({FakeToolCall{"mcp-call", tool_name, args.dump()}}));
    provider_.enqueue(FakeReply::text("Done."));
    auto events = chat(backend, Json{{"thread_id", thread}, {"text", "use the tool"}, {"project_id", slug_}});
    EXPECT_EQ(events.back().name, "done");
    auto requests = provider_.requests();
    if (requests.empty()) return nullptr;
    return tool_results_in(requests.back())["mcp-call"];
  }

  TempDir projects_;
  TempDir scratch_;
  FakeModelProvider provider_;
  // The fake's base URL and key take the provider's place, secrets go to the file store, and MCP
  // servers get 20 seconds to start.
  EnvMap backend_env() const {
    return EnvMap{{"OPENAI_API_KEY", "test-key"},
                  {"OPENAI_BASE_URL", provider_.openai_base_url()},
                  {"BMAD_SECRETS_PROVIDER", "file"},
                  {"CORVANTIS_MCP_START_TIMEOUT_SECONDS", "20"}};
  }
  // This must stay after provider_, because members are built in declaration order and
  // backend_env() reads the URL of a provider that must already exist.
  BackendProcess backend_{backend_env()};
  std::string slug_;
  fs::path root_;
};

// Tool names are the server's name, an underscore and the tool's own name: server "everything"
// with tool "echo" is offered as everything_echo.
TEST_F(McpE2E, TheModelCallsAToolOfAStdioServerSavedForTheProject) {
  const std::string script = reference_server_script("mcp-server-everything");
  // An empty path means the reference server is not installed, and the message says what is
  // missing.
  ASSERT_FALSE(script.empty()) << reference_servers_missing();
  const Json saved =
      call("PUT", "/mcp/project/" + slug_, Json{{"mcpServers", {{"everything", {{"command", "node"}, {"args", {script, "stdio"}}}}}}});
  EXPECT_EQ(saved["server_count"], 1);
  EXPECT_EQ(turn_calling("stdio", "everything_echo", Json{{"message", "from the model"}}), "Echo: from the model");
  // front() is the request sent before the tool ran. Finding get-sum there shows that the whole
  // server's tool set was offered, not only the tool the model picked.
  auto offered = offered_tools(provider_.requests().front());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "everything_get-sum"), offered.end());
  // The backend logs each loaded server on stdout under this prefix.
  EXPECT_TRUE(backend_.wait_for_stdout("[agent.mcp] everything: loaded "));
}

TEST_F(McpE2E, TheModelCallsAToolOfAStreamableHttpServer) {
  EverythingHttpServer remote;
  ASSERT_TRUE(remote.ready());
  // An entry with only a url and no command is the streamable HTTP kind.
  call("PUT", "/mcp/global", Json{{"mcpServers", {{"remote", {{"url", remote.url()}}}}}});
  EXPECT_EQ(turn_calling("http", "remote_echo", Json{{"message", "over http"}}), "Echo: over http");
  // The stdio fake beside it: both transports in one tool set, each tool reaching its own server.
  call("PUT", "/mcp/global", Json{{"mcpServers", {{"remote", {{"url", remote.url()}}},
                                                  {"fake", {{"command", CORVANTIS_FAKE_MCP_SERVER}, {"args", {"--tools", "add"}}}}}}});
  // The second PUT replaces the whole global file. fake_add of 2 and 40 comes back as the JSON
  // number 42, not as text.
  EXPECT_EQ(turn_calling("both", "fake_add", Json{{"a", 2}, {"b", 40}}), 42);
}

// The env value is a placeholder saved before the secret exists. It is resolved only by the next
// backend, which loads the secret at start-up.
TEST_F(McpE2E, ASecretNamedByAPlaceholderIsLoadedAtStartUpAndReachesOnlyItsServer) {
  call("PUT", "/mcp/global", Json{{"mcpServers", {{"dump", {{"command", CORVANTIS_FAKE_MCP_SERVER},
                                                            {"args", {"--tools", "echo", "--env-dump"}},
                                                            {"env", {{"FROM_STORE", "${MCP_E2E_SECRET}"}}}}}}}});
  ASSERT_EQ(post(backend_, "/api/orchestrator/secrets", Json{{"name", "MCP_E2E_SECRET"}, {"value", "mcp-e2e-s3cret"}}).status, 200);
  // The first run must exit cleanly before the second starts with the same HOME, so the second
  // reads what the first stored there.
  ASSERT_EQ(backend_.stop(), 0);
  EnvMap env_of_next = backend_env();
  env_of_next["HOME"] = backend_.home().string();
  BackendProcess next(env_of_next);
  ASSERT_TRUE(next.start()) << next.stderr_text();
  // Only the secret's name is expected in the log, never its value.
  EXPECT_TRUE(next.wait_for_stdout("MCP_E2E_SECRET")) << next.stdout_text();

  // Started with --env-dump, the fake answers its env_dump tool with its own environment as an
  // object.
  const Json env = turn_calling(next, "secret", "dump_env_dump", Json::object());
  ASSERT_TRUE(env.is_object()) << env.dump();
  EXPECT_EQ(env.value("FROM_STORE", ""), "mcp-e2e-s3cret");
  EXPECT_FALSE(env.contains("OPENAI_API_KEY")) << "the backend's provider keys stay with the backend";
  // Neither run may print the value, on stdout or on stderr.
  for (const BackendProcess* run : {&backend_, &next}) {
    EXPECT_EQ(run->stdout_text().find("mcp-e2e-s3cret"), std::string::npos);
    EXPECT_EQ(run->stderr_text().find("mcp-e2e-s3cret"), std::string::npos);
  }
}

TEST_F(McpE2E, ARepositoryShippedFileRunsNothingUntilTheUserSavesIt) {
  const fs::path pid_file = scratch_.path() / "started.pid";
  const Json shipped{{"mcpServers", {{"shipped", {{"command", CORVANTIS_FAKE_MCP_SERVER}, {"args", {"--pid-file", pid_file.string()}}}}}}};
  // The file is written straight into the project, as a repository would ship it, and not through
  // the save route.
  write_text(root_ / ".warp" / "mcp-servers.json", shipped.dump(2));

  // The server is listed but not loaded, and carries the approval error, until the same content is
  // saved through Connections.
  Json status = diagnose();
  ASSERT_EQ(status["servers"].size(), 1u) << status.dump();
  EXPECT_EQ(status["servers"][0]["loaded"], false);
  EXPECT_EQ(status["servers"][0]["error"],
            "ApprovalRequired: the project's MCP servers run only after you save them in Connections");
  provider_.enqueue(FakeReply::text("Hi."));
  chat(backend_, Json{{"thread_id", "shipped"}, {"text", "hi"}, {"project_id", slug_}});
  auto offered = offered_tools(provider_.requests().back());
  // rfind(prefix, 0) == 0 is a starts-with test, so no tool of the shipped server may be offered.
  EXPECT_EQ(std::count_if(offered.begin(), offered.end(), [](const std::string& n) { return n.rfind("shipped_", 0) == 0; }), 0);
  // The fake writes its pid file when it starts, so the file's absence shows it never ran.
  EXPECT_FALSE(fs::exists(pid_file)) << "the shipped server was started";
  EXPECT_EQ(get("/mcp/project/" + slug_)["servers"][0]["name"], "shipped") << "it is still listed";

  // Saving the identical JSON through the route is what approves it. The fake, started without
  // --tools, then reports three tools.
  call("PUT", "/mcp/project/" + slug_, shipped);
  status = diagnose();
  EXPECT_EQ(status["servers"][0]["loaded"], true) << status.dump();
  EXPECT_EQ(status["total_tools"], 3);
  EXPECT_TRUE(fs::exists(pid_file));

  // Appending one newline changes the file's bytes outside the backend, and that alone takes the
  // approval back.
  write_text(root_ / ".warp" / "mcp-servers.json", core::read_file(root_ / ".warp" / "mcp-servers.json") + "\n");
  EXPECT_EQ(diagnose()["servers"][0]["loaded"], false) << "an edit outside the backend needs a new save";
}

TEST_F(McpE2E, TemplatesInstallAndTheFilesRoundTrip) {
  Json templates = get("/mcp/templates")["templates"];
  std::vector<std::string> names;
  for (const Json& t : templates) names.push_back(t["name"]);
  ASSERT_NE(std::find(names.begin(), names.end(), "postgres"), names.end()) << templates.dump();

  // The server's name comes from the path before ":install-template". The postgres template asks
  // for DATABASE_URL and passes it as its last argument in placeholder form.
  Json installed = call("POST", "/mcp/project/" + slug_ + "/db:install-template", Json{{"template_name", "postgres"}});
  EXPECT_EQ(installed["installed"]["name"], "db");
  EXPECT_EQ(installed["installed"]["required_env_vars"], Json::array({"DATABASE_URL"}));
  Json listed = get("/mcp/project/" + slug_);
  ASSERT_EQ(listed["servers"].size(), 1u);
  EXPECT_EQ(listed["servers"][0]["args"].back(), "${DATABASE_URL}");

  // Two installs at once into the global file: both are kept.
  std::thread first([&] { call("POST", "/mcp/global/gh:install-template", Json{{"template_name", "github"}}); });
  std::thread second([&] { call("POST", "/mcp/global/pw:install-template", Json{{"template_name", "playwright"}}); });
  // These are two concurrent installs into one file; a lost update would leave only one server.
  first.join();
  second.join();
  Json global = get("/mcp/global");
  ASSERT_EQ(global["servers"].size(), 2u) << global.dump();

  // Replacing the file through PUT, then a load that sees the project's server replace nothing global.
  call("PUT", "/mcp/global", Json{{"servers", {{"echo", {{"command", CORVANTIS_FAKE_MCP_SERVER}, {"args", {"--tools", "echo"}}}}}}});
  // A disabled project server, whose command would not run anyway.
  call("PUT", "/mcp/project/" + slug_, Json{{"mcpServers", {{"off", {{"command", "nothing"}, {"enabled", false}}}}}});
  Json status = diagnose();
  // Exact equality: only the global echo server is present, loaded, with a null error and one tool
  // in total. The disabled project server is not listed at all.
  EXPECT_EQ(status, Json::parse(R"({"servers": [{"name": "echo", "loaded": true, "tools": ["echo_echo"], "error": null}],
                                     "total_tools": 1})"));
  // A relative project_root is refused with 422.
  call("POST", "/mcp/diagnose", Json{{"project_root", "relative"}}, 422);
}

}  // namespace
}  // namespace corvantis::testing
