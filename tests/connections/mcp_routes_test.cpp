// The MCP configuration routes through a real server and HTTP client, the real framework adapter over
// a small scripted framework tool (one known project, a template list), and real files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/scoped_env.h"
#include "corvantis/connections/routes.h"
#include "corvantis/core/files.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/mcp/config.h"
#include "corvantis/mcp/trust.h"
#include "fakes/server_harness.h"

namespace corvantis::connections {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Mixes two usable templates with three that are not: 'broken' has neither command nor url, "junk"
// is not an object and the last entry has a blank name. The listing test expects three entries
// with 'remote' second, so the string and the blank name are dropped while 'broken' is still
// listed and is refused only when someone installs it.
const char* const kMcpRouteTemplates = R"([
  {"name": "pg", "description": "SQL", "required_env_vars": ["DATABASE_URL"],
   "server": {"command": "npx", "args": ["-y", "pg", "${DATABASE_URL}"]}},
  {"name": "remote", "server": {"url": "http://127.0.0.1:9/mcp"}},
  {"name": "broken", "server": {"args": ["x"]}},
  "junk", {"name": " "}])";

// Each test gets its own temporary home, config folder, project and tool folder, a router carrying
// only the MCP routes, and a live server over it. The injected dependencies record what the routes
// asked for, so tests can count cache clears and inspect diagnose roots.
class McpRoutesTest : public ::testing::Test {
 protected:
  // Members are initialised first, so the adapter already points at the script path before the
  // body writes the script. The routes are registered before the server starts, so every request
  // sees them.
  McpRoutesTest() {
    // HOME is sent to a temporary folder and USERPROFILE removed so any lookup of the home
    // resolves inside the test, which lets the round-trip test check that nothing appears at the
    // loader's home file.
    env_.set("HOME", home_.path().string());
    env_.unset("USERPROFILE");
    // The global file lands under this folder's conf subfolder, which is the path global_file()
    // reads back.
    env_.set("CORVANTIS_CONFIG_DIR", (config_.path() / "conf").string());
    // Removed so a value set in the shell running the tests cannot reach this run.
    env_.unset("BMAD_SECRETS_PROVIDER");
    // The script cats this file for 'mcp templates', so rewriting it, or creating the no-templates
    // marker, changes what the routes see.
    testing::write_text(tool_dir_ / "templates.json", kMcpRouteTemplates);
    // status <slug>: the project "demo" is known; mcp templates: the list above (or a failure).
    testing::write_text(tool_dir_ / "bmad",
                        "#!/bin/bash\n"
                        "case \"$1 $2\" in\n"
                        "  'status demo') echo '{\"project\": {\"slug\": \"demo\", \"local_path\": \"" +
                            project_.path().string() + "\"}}' ;;\n"
                        "  'status '*) echo \"project '$2' not found\" >&2; exit 1 ;;\n"
                        "  'mcp templates') [ -f '" + (tool_dir_ / "no-templates").string() + "' ] && exit 3;"
                        " cat '" + (tool_dir_ / "templates.json").string() + "' ;;\n"
                        "esac\n");
    // Gives the owner read, write and execute so the adapter can run the script.
    fs::permissions(tool_dir_ / "bmad", fs::perms::owner_all);
    ConnectionsDeps deps;
    deps.framework = [this] { return framework_; };
    // Counts every attempt, failed or not, and throws when a test sets cache_fails_, so a route's
    // reaction to a failing clear can be observed.
    deps.clear_graph_cache = [this] {
      ++cache_clears_;
      if (cache_fails_) throw std::runtime_error("cache is busy");
    };
    // Runs on a server thread, so it appends under the mutex. An absent root is recorded as JSON
    // null, letting the diagnose test compare every case against one Json value.
    deps.diagnose = [this](const std::optional<std::string>& root) {
      std::lock_guard lock(mutex_);
      diagnosed_.push_back(root ? Json(*root) : Json(nullptr));
      return Json{{"servers", Json::array()}, {"total_tools", 0}};
    };
    register_mcp_routes(router_, deps);
    server_ = std::make_unique<testing::RunningServer>(router_);
  }

  // Sends one request and waits for the answer. Content-Type is set only when type is non-empty;
  // the text/plain case uses this to send a JSON body under another type.
  testing::ClientResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                               const std::string& type = "application/json") {
    testing::HeaderList headers;
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    return testing::send_request(method, server_->url(path), headers, body);
  }
  // Serialises the Json body and sends it as application/json.
  testing::ClientResponse call(const std::string& method, const std::string& path, const Json& body) {
    return call(method, path, body.dump());
  }
  static Json json_of(const testing::ClientResponse& response) { return Json::parse(response.body); }

  // Where the routes write the global configuration: under the config directory set in the
  // constructor, not under the home.
  fs::path global_file() const { return config_.path() / "conf" / "mcp-servers.json"; }
  // The project file for slug demo. The script reports project_ as its local path, and the routes
  // write into its .warp folder.
  fs::path project_file() const { return project_.path() / ".warp" / "mcp-servers.json"; }

  testing::ScopedEnv env_;
  testing::TempDir home_;
  testing::TempDir config_;
  testing::TempDir project_;
  testing::TempDir tool_dir_;
  // Points at the script that the constructor body writes; the second field is left empty.
  std::shared_ptr<framework::FrameworkAdapter> framework_ =
      std::make_shared<framework::BmadAdapter>(framework::BmadLocation{(tool_dir_.path() / "bmad").string(), std::nullopt});
  // Atomics because the dependency lambdas run on server threads while the test thread reads and
  // sets them.
  std::atomic<int> cache_clears_{0};
  std::atomic<bool> cache_fails_{false};
  // Guards diagnosed_, which the diagnose lambda appends to on a server thread and the test reads.
  std::mutex mutex_;
  std::vector<Json> diagnosed_;
  http::Router router_;
  // Declared after router_ so it is destroyed first, stopping the server before the router it
  // serves goes away.
  std::unique_ptr<testing::RunningServer> server_;
};

TEST_F(McpRoutesTest, TheGlobalFileRoundTripsThroughTheConfigDirectory) {
  // With no file yet, the listing is an empty array rather than an error.
  EXPECT_EQ(json_of(call("GET", "/mcp/global")), (Json{{"servers", Json::array()}}));
  // The body uses the key 'servers' and an integer in args. The written file uses 'mcpServers',
  // and the listing below shows the integer turned into the string "2".
  auto put = call("PUT", "/mcp/global", Json::parse(R"({"servers": {"remote": {"url": "http://h/mcp", "headers": {"A": "1"}},
      "local": {"command": "npx", "args": ["-y", 2], "env": {"K": "${KEY}"}}, "off": {"enabled": false}}})"));
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string written = core::read_file(global_file());
  // bytes_written is compared with the size of what was actually read back, and server_count
  // counts the disabled entry too.
  EXPECT_EQ(json_of(put), (Json{{"ok", true}, {"path", global_file().string()}, {"bytes_written", written.size()}, {"server_count", 3}}));
  // The 18 characters are the opening brace, a newline, a two-space indent and the quoted key with
  // its colon and space, so the file is indented by two and starts with mcpServers.
  EXPECT_EQ(written.substr(0, 18), "{\n  \"mcpServers\": ");
  struct stat st{};
  ASSERT_EQ(::stat(global_file().c_str(), &st), 0);
  // Only the owner's read and write bits are set; group and others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(mcp::loader_global_file())) << "the loader's file under the home is another one";
  // One successful write clears the graph cache once.
  EXPECT_EQ(cache_clears_, 1);

  // Entries come back sorted by name, each with every field filled. A command gives transport
  // stdio, a url gives streamable_http, and the disabled entry with neither gets null, an empty
  // args list and empty maps.
  EXPECT_EQ(json_of(call("GET", "/mcp/global")), Json::parse(R"({"servers": [
      {"name": "local", "transport": "stdio", "command": "npx", "args": ["-y", "2"], "url": null, "env": {"K": "${KEY}"},
       "headers": {}, "enabled": true, "source": "global"},
      {"name": "off", "transport": null, "command": null, "args": [], "url": null, "env": {}, "headers": {},
       "enabled": false, "source": "global"},
      {"name": "remote", "transport": "streamable_http", "command": null, "args": [], "url": "http://h/mcp", "env": {},
       "headers": {"A": "1"}, "enabled": true, "source": "global"}]})"));
}

// Every rejected body answers 422. The seeded file is compared byte for byte after each case, and
// the cache is never cleared.
TEST_F(McpRoutesTest, MalformedDocumentsAnswer422AndLeaveTheFileAlone) {
  testing::write_text(global_file(), "{\"mcpServers\": {}}\n");
  struct Case {
    std::string body;
    std::string type;
    Json detail;  // a string, or the type of the first issue of a list
  };
  // The first four bodies are refused by the configuration checks with a readable message. The
  // last three fail earlier, as unparsable JSON, an empty body and a body sent as text/plain, and
  // answer a list of issues whose first type is checked.
  const Case cases[] = {
      {R"({"mcpServers": {}, "extra": 1})", "application/json", "unknown top-level keys: ['extra']"},
      {R"([1, 2])", "application/json", "body must be a JSON object"},
      {R"({"mcpServers": {"a": {}}})", "application/json", "server 'a' needs either 'command' or 'url' (or 'enabled: false')"},
      {R"({"mcpServers": {"a": {"command": "x", "args": "y"}}})", "application/json", "server 'a' 'args' must be a list"},
      {"{broken", "application/json", Json::array({"json_invalid"})},
      {"", "application/json", Json::array({"missing"})},
      {R"({"mcpServers": {}})", "text/plain", Json::array({"model_attributes_type"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = call("PUT", "/mcp/global", c.body, c.type);
    EXPECT_EQ(response.status, 422) << response.body;
    const Json detail = json_of(response)["detail"];
    // A string detail must match whole; a list detail is checked only by the type of its first
    // issue.
    if (c.detail.is_string())
      EXPECT_EQ(detail, c.detail);
    else
      EXPECT_EQ(detail[0]["type"], c.detail[0]);
    EXPECT_EQ(core::read_file(global_file()), "{\"mcpServers\": {}}\n");
  }
  EXPECT_EQ(cache_clears_, 0);
}

// The script knows only demo, so ghost makes it print an error and exit 1. Each route must turn
// that into a 404 carrying the script's message.
TEST_F(McpRoutesTest, ProjectFilesAreWrittenApprovedAndUnknownProjectsAre404) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/mcp/project/ghost"}, {"PUT", "/mcp/project/ghost"}, {"POST", "/mcp/project/ghost/x:install-template"}}) {
    // The body is wrapped in std::string so the string overload of call is chosen over the Json
    // one. GET sends an empty body, and the others send a body valid for both PUT and install, so
    // only the project lookup can fail.
    auto response = call(method, path, std::string(method == "GET" ? "" : R"({"mcpServers": {}, "template_name": "pg"})"));
    EXPECT_EQ(response.status, 404) << method << " " << path << " " << response.body;
    EXPECT_NE(json_of(response)["detail"].get<std::string>().find("project 'ghost' not found"), std::string::npos);
  }

  // A file shipped with the repository is listed but not approved.
  testing::write_text(project_file(), R"({"mcpServers": {"p": {"command": "x"}}})");
  // The listing reads the repository's file and marks its entry as coming from the project.
  auto listed = json_of(call("GET", "/mcp/project/demo"));
  EXPECT_EQ(listed["slug"], "demo");
  EXPECT_EQ(listed["servers"][0]["source"], "project");
  EXPECT_FALSE(mcp::project_file_approved(project_.path(), core::read_file(project_file())));

  // Installing a template beside the shipped entry does not approve what the repository shipped.
  ASSERT_EQ(call("POST", "/mcp/project/demo/db:install-template", Json{{"template_name", "pg"}}).status, 200);
  EXPECT_FALSE(mcp::project_file_approved(project_.path(), core::read_file(project_file())));

  auto put = call("PUT", "/mcp/project/demo", Json::parse(R"({"mcpServers": {"p": {"command": "x"}}})"));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json_of(put)["slug"], "demo");
  EXPECT_EQ(json_of(put)["path"], project_file().string());
  EXPECT_TRUE(mcp::project_file_approved(project_.path(), core::read_file(project_file()))) << "saving approves";
  ASSERT_EQ(call("POST", "/mcp/project/demo/db:install-template", Json{{"template_name", "pg"}}).status, 200);
  EXPECT_TRUE(mcp::project_file_approved(project_.path(), core::read_file(project_file())))
      << "an install into an approved file keeps it approved";
  // One clear for each of the two installs and the PUT; the three ghost requests cleared nothing.
  EXPECT_EQ(cache_clears_, 3);
}

// The project's .warp is a link to a folder outside the project. The PUT is refused with 422, and
// nothing appears in the other folder.
TEST_F(McpRoutesTest, AProjectWhoseWarpFolderLeadsOutsideIsRefused) {
  testing::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), project_.path() / ".warp");
  auto put = call("PUT", "/mcp/project/demo", Json::parse(R"({"mcpServers": {}})"));
  EXPECT_EQ(put.status, 422) << put.body;
  EXPECT_FALSE(fs::exists(elsewhere.path() / "mcp-servers.json"));
}

TEST_F(McpRoutesTest, TemplatesAreListedAndAnUnavailableListIsEmpty) {
  auto listed = json_of(call("GET", "/mcp/templates"))["templates"];
  // Three of the five raw entries survive. 'remote' lacks description and required_env_vars in the
  // raw list and is answered with an empty string and an empty list.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1], (Json{{"name", "remote"}, {"description", ""}, {"required_env_vars", Json::array()},
                             {"server", {{"url", "http://127.0.0.1:9/mcp"}}}}));
  // The marker makes the script exit 3 for the template list. The route answers an empty list
  // rather than an error, and an install then finds no template named pg.
  testing::write_text(tool_dir_ / "no-templates", "");
  EXPECT_EQ(json_of(call("GET", "/mcp/templates")), (Json{{"templates", Json::array()}}));
  auto install = call("POST", "/mcp/global/pg:install-template", Json{{"template_name", "pg"}});
  EXPECT_EQ(install.status, 422);
  EXPECT_EQ(json_of(install)["detail"], "unknown template 'pg'");
}

TEST_F(McpRoutesTest, InstallingATemplateKeepsTheOtherEntriesAndAnswersWhatWasWritten) {
  // The existing file uses the 'servers' key and carries fields no template writes, and these must
  // survive the install.
  testing::write_text(global_file(), R"({"servers": {"remote": {"url": "http://h", "headers": {"Auth": "x"},
      "description": "my notes", "inherit_env": true}}})");
  // The entry name comes from the path ('db'), and the template name is trimmed, so ' pg ' finds
  // pg.
  auto response = call("POST", "/mcp/global/db:install-template", Json{{"template_name", " pg "}});
  ASSERT_EQ(response.status, 200) << response.body;
  Json answer = json_of(response);
  // The existing remote entry plus the new db entry.
  EXPECT_EQ(answer["server_count"], 2);
  // Each required variable also becomes an env entry that refers to itself, so DATABASE_URL gets
  // "${DATABASE_URL}".
  EXPECT_EQ(answer["installed"], Json::parse(R"({"name": "db", "template": "pg", "required_env_vars": ["DATABASE_URL"],
      "server": {"command": "npx", "args": ["-y", "pg", "${DATABASE_URL}"], "env": {"DATABASE_URL": "${DATABASE_URL}"}}})"));
  Json written = Json::parse(core::read_file(global_file()));
  // The rewrite moves everything under mcpServers, keeps remote's description, headers and
  // inherit_env, and adds the transport derived from its url.
  EXPECT_EQ(written, Json::parse(R"({"mcpServers": {
      "db": {"args": ["-y", "pg", "${DATABASE_URL}"], "command": "npx", "env": {"DATABASE_URL": "${DATABASE_URL}"}},
      "remote": {"description": "my notes", "headers": {"Auth": "x"}, "inherit_env": true, "transport": "streamable_http",
                 "url": "http://h"}}})"));

  // Passes install_as and overrides. The answer's server shows the template's url with the
  // override headers added.
  response = call("POST", "/mcp/global/ignored:install-template",
                  Json{{"template_name", "remote"}, {"install_as", "api"}, {"overrides", {{"headers", {{"B", "2"}}}}}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(json_of(response)["installed"]["server"], (Json{{"url", "http://127.0.0.1:9/mcp"}, {"headers", {{"B", "2"}}}}));
  // Two successful installs, two clears.
  EXPECT_EQ(cache_clears_, 2);
}

// The file lacks its closing brace. Every case below answers 422, and the file must still hold
// exactly this text afterwards.
TEST_F(McpRoutesTest, RefusedInstallsAnswer422AndLeaveTheFileAlone) {
  const std::string unparsable = "{\"mcpServers\": {\"mine\": {\"command\": \"keep me\"}";
  testing::write_text(global_file(), unparsable);
  struct Case {
    Json body;
    Json detail;  // a string, or the type of the first issue of a list
  };
  // Cases with a null detail check the status only. A missing, empty or non-string template_name
  // is reported as an issue list, while a name that is blank after trimming, an unknown name and
  // bad overrides each get a message.
  const Case cases[] = {
      {Json{{"template_name", "pg"}}, nullptr},  // over the file that does not parse
      {Json::object(), Json::array({"missing"})},
      {Json{{"template_name", ""}}, Json::array({"string_too_short"})},
      {Json{{"template_name", 5}}, Json::array({"string_type"})},
      {Json{{"template_name", "  "}}, "template_name is required"},
      {Json{{"template_name", "nope"}}, "unknown template 'nope'"},
      {Json{{"template_name", "pg"}, {"overrides", "x"}}, "overrides must be an object"},
      {Json{{"template_name", "pg"}, {"overrides", {{"cwd", "/"}}}}, "overrides contain unknown keys: ['cwd']"},
      {Json{{"template_name", "broken"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto response = call("POST", "/mcp/global/x:install-template", c.body);
    EXPECT_EQ(response.status, 422) << response.body;
    const Json detail = json_of(response)["detail"];
    // A null expected detail matches neither branch, so only the status and the file are checked.
    if (c.detail.is_string())
      EXPECT_EQ(detail, c.detail);
    else if (c.detail.is_array())
      EXPECT_EQ(detail[0]["type"], c.detail[0]);
    EXPECT_EQ(core::read_file(global_file()), unparsable);
  }
  // With no file at all, the broken template reaches the server check, which names the entry from
  // the path, x, and still nothing is written.
  fs::remove(global_file());
  auto broken = call("POST", "/mcp/global/x:install-template", Json{{"template_name", "broken"}});
  EXPECT_EQ(json_of(broken)["detail"], "server 'x' needs either 'command' or 'url' (or 'enabled: false')");
  EXPECT_FALSE(fs::exists(global_file()));
}

// Six installs under different names run on their own threads against the same project file. All
// succeed, and the final file holds all six entries, so no install overwrote another's; the file
// also stays approved.
TEST_F(McpRoutesTest, TwoInstallsAtOnceAreBothKept) {
  constexpr int kInstalls = 6;
  std::vector<std::thread> threads;
  std::vector<long> statuses(kInstalls);
  for (int i = 0; i < kInstalls; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = call("POST", "/mcp/project/demo/db" + std::to_string(i) + ":install-template", Json{{"template_name", "pg"}}).status;
    });
  for (auto& t : threads) t.join();
  for (long status : statuses) EXPECT_EQ(status, 200);
  const std::string text = core::read_file(project_file());
  EXPECT_EQ(mcp::server_map(Json::parse(text)).size(), static_cast<std::size_t>(kInstalls));
  EXPECT_TRUE(mcp::project_file_approved(project_.path(), text));
}

TEST_F(McpRoutesTest, DiagnoseTakesAnAbsoluteRootOrNone) {
  struct Case {
    std::string body;
    long status;
    Json root;
  };
  // A missing, empty or non-string project_root means no root, and only an absolute string is
  // passed on. A relative one or a non-object body answers 422 without calling diagnose.
  const Case cases[] = {
      {"", 200, nullptr},
      {"{}", 200, nullptr},
      {R"({"project_root": 5})", 200, nullptr},
      {R"({"project_root": "/srv/app"})", 200, "/srv/app"},
      {R"({"project_root": "relative/app"})", 422, nullptr},
      {"[1]", 422, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::size_t before = diagnosed_.size();
    auto response = call("POST", "/mcp/diagnose", c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    // Taken after the answer arrives, matching the lock the lambda appends under.
    std::lock_guard lock(mutex_);
    if (c.status != 200) {
      // A refused request must not reach diagnose.
      EXPECT_EQ(diagnosed_.size(), before);
      continue;
    }
    ASSERT_EQ(diagnosed_.size(), before + 1);
    EXPECT_EQ(diagnosed_.back(), c.root);
    EXPECT_EQ(json_of(response), (Json{{"servers", Json::array()}, {"total_tools", 0}}));
  }
}

// The clear throws after the file is written. The PUT still answers 200, the message goes to
// standard output, and the file is kept.
TEST_F(McpRoutesTest, AFailingCacheClearIsPrintedAndTheWriteStands) {
  cache_fails_ = true;
  ::testing::internal::CaptureStdout();
  auto put = call("PUT", "/mcp/global", Json::parse(R"({"mcpServers": {"a": {"command": "x"}}})"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_NE(out.find("[connections] failed to clear agent graph cache: cache is busy"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(global_file()));
}

}  // namespace
}  // namespace corvantis::connections
