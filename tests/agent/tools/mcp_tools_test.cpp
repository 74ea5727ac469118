// The MCP tool loader over real configuration files, with in-process sessions standing in for the
// client: merging and approval, parallel starts with their own time limits, naming, the tools' calls
// and results, the status and the sessions' lifetime.
#include "corvantis/agent/tools/mcp_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/scoped_env.h"
#include "corvantis/agent/tools/tool_set.h"
#include "corvantis/mcp/config.h"
#include "corvantis/mcp/trust.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// What the fake sessions share with the test: the parameters they were made with, how many were
// closed, and a gate that lets sessions wait for each other.
struct McpFakeWorld {
  // Guards every field below. Fake sessions and the test body both lock it before reading or
  // writing.
  std::mutex mutex;
  // Notified on each arrival at the gate and on each close, which wakes the "hang" and "gate"
  // waiters.
  std::condition_variable changed;
  // The parameters in the order the factory was called. With parallel starts that order is not
  // fixed, so tests search the list instead of indexing it.
  std::vector<mcp::ServerParams> made;
  // close counts at most once per session, so a value above 1 means several sessions for the same
  // name were closed.
  std::map<std::string, int> closed;   // by server name
  int waiting_at_gate = 0;
  int gate_size = 0;                   // the sessions that wait at the gate before listing
  // call_tool records every call here before deciding its outcome, including calls that then
  // throw.
  std::vector<std::pair<std::string, Json>> calls;
};

// The command names the behaviour: "tools:<a>,<b>" lists those tools; "fail" throws ConnectionError;
// "hang" waits until stopped or closed (never by its own limit); "gate" waits until gate_size
// sessions are waiting, within the start limit, then lists tool "t".
class McpFakeSession final : public mcp::Session {
 public:
  // limits is kept so "gate" can wait no longer than the start limit it was given.
  McpFakeSession(McpFakeWorld& world, mcp::ServerParams params, mcp::Limits limits)
      : world_(world), params_(std::move(params)), limits_(limits) {}

  std::vector<mcp::ToolInfo> list_tools(std::stop_token stop) override {
    const std::string& command = params_.command;
    if (command == "fail") throw mcp::McpError("ConnectionError", "server '" + params_.name + "' exited at once");
    if (command == "hang") {
      std::unique_lock lock(world_.mutex);
      // Wakes only on a stop request or on close(), which sets closed_ under the same mutex and
      // notifies. A hung session never gives up by itself.
      world_.changed.wait(lock, [&] { return stop.stop_requested() || closed_; });
      throw mcp::McpError("McpError", "stopped");
    }
    if (command == "gate") {
      std::unique_lock lock(world_.mutex);
      ++world_.waiting_at_gate;
      world_.changed.notify_all();
      // Each gated session counts itself in, wakes the others, then waits up to start_timeout for
      // gate_size arrivals. With gate_size 3, the third arrival releases all three. Started one
      // after another, the first would wait out its limit and throw TimeoutError.
      if (!world_.changed.wait_for(lock, limits_.start_timeout, [&] { return world_.waiting_at_gate >= world_.gate_size; }))
        throw mcp::McpError("TimeoutError", "server '" + params_.name + "' did not answer in time");
      return {mcp::ToolInfo{"t", "gated", Json::object()}};
    }
    std::vector<mcp::ToolInfo> tools;
    // Takes everything after the first ':'. "tools:t,noschema" gives "t,noschema". If there is no
    // ':', find returns npos and npos + 1 wraps to 0, so the whole command is the list.
    std::string list = command.substr(command.find(':') + 1);
    // The loop runs while start <= size, so "tools:" yields one tool named "" and a trailing comma
    // adds an empty name.
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string name = list.substr(start, end - start);
      // "noschema" reports a null schema. Every other tool requires "x", which lets tests tell a
      // kept schema from a filled-in one.
      Json schema = name == "noschema" ? Json(nullptr) : Json{{"type", "object"}, {"required", {"x"}}};
      tools.push_back(mcp::ToolInfo{name, "does " + name, schema});
      start = end + 1;
    }
    return tools;
  }

  // "broken" throws, "refuse" returns an error result, and every other name echoes its arguments
  // compactly dumped.
  mcp::CallResult call_tool(const std::string& name, const Json& arguments, std::stop_token) override {
    {
      std::lock_guard lock(world_.mutex);
      world_.calls.emplace_back(name, arguments);
    }
    if (name == "broken") throw mcp::McpError("ConnectionError", "server died twice");
    if (name == "refuse") return mcp::CallResult{"no such row", true};
    return mcp::CallResult{"echo " + arguments.dump(), false};
  }

  // Repeated closes of the same session are ignored, so closed counts sessions, not calls.
  void close() override {
    std::lock_guard lock(world_.mutex);
    if (closed_) return;
    closed_ = true;
    ++world_.closed[params_.name];
    world_.changed.notify_all();
  }

 private:
  McpFakeWorld& world_;
  mcp::ServerParams params_;
  mcp::Limits limits_;
  bool closed_ = false;
};

// Each test gets a temporary HOME, project and fake world. The factory replaces the real client,
// so no process starts unless a subclass clears it.
class McpToolsTest : public ::testing::Test {
 protected:
  McpToolsTest() {
    // HOME points at a temporary directory and two other variables are unset, so the global config
    // file resolves inside the test's own directory.
    env_.set("HOME", home_.path().string());
    env_.unset("USERPROFILE");
    env_.unset("CORVANTIS_CONFIG_DIR");
    options_.limits = mcp::Limits{};
    options_.limits->start_timeout = 2s;
    // Records each set of parameters and returns a fake session sharing world_. A server entry
    // that never reaches here was rejected before starting.
    options_.make_session = [this](const mcp::ServerParams& params, const mcp::Limits& limits) {
      std::lock_guard lock(world_.mutex);
      world_.made.push_back(params);
      return std::make_shared<McpFakeSession>(world_, params, limits);
    };
  }

  void write_global(const std::string& text) { testing::write_text(mcp::loader_global_file(), text); }
  // Returns the text it wrote so a test can approve exactly those bytes.
  std::string write_project(const std::string& text) {
    testing::write_text(mcp::project_file(project_.path()), text);
    return text;
  }
  McpLoad load(const std::optional<std::string>& root = std::nullopt) { return load_mcp_tools(root, options_); }
  std::string root() const { return project_.path().string(); }

  static std::vector<std::string> names_of(const ToolSet& tools) {
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool->definition().name);
    return names;
  }
  std::size_t sessions_made() {
    std::lock_guard lock(world_.mutex);
    return world_.made.size();
  }

  testing::ScopedEnv env_;
  testing::TempDir home_;
  testing::TempDir project_;
  McpFakeWorld world_;
  McpLoadOptions options_;
};

// The name is the cleaned server name, "_" and the cleaned tool name. Each byte outside letters,
// digits, '_' and '-' becomes '_', so "é" (two UTF-8 bytes) gives two underscores. A "github." or
// "github_" prefix on the tool is not doubled, but "my.server.list" is. Names over 64 characters
// are cut to 64, stay distinct for different long tools and are stable across calls.
TEST_F(McpToolsTest, NamesArePrefixedCleanedAndCut) {
  struct Case {
    std::string server, tool, name;
  };
  const std::string long_tool(80, 'a');
  const Case cases[] = {
      {"github", "create_issue", "github_create_issue"},
      {"github", "github.create_issue", "github_create_issue"},
      {"github", "github_create_issue", "github_create_issue"},
      {"my.server", "list", "my_server_list"},
      {"my.server", "my.server.list", "my_server_my_server_list"},
      {"fs", "read.file/v2 é", "fs_read_file_v2___"},
      {"a-b", "c-d", "a-b_c-d"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_tool_name(c.server, c.tool), c.name) << c.server << " " << c.tool;

  const std::string cut = mcp_tool_name("srv", long_tool);
  EXPECT_EQ(cut.size(), 64u);
  EXPECT_EQ(cut.substr(0, 20), "srv_" + std::string(16, 'a'));
  EXPECT_NE(cut, mcp_tool_name("srv", long_tool + "b")) << "two long names stay apart";
  EXPECT_EQ(cut, mcp_tool_name("srv", long_tool)) << "and each is stable";
}

// Servers load in file order. "off" (disabled) and "junk" (not an object) leave no status row.
// "my.server" and "my_server" both clean to "my_server", so the later "t" would repeat
// "my_server_t" and is dropped, leaving only "my_server_u".
TEST_F(McpToolsTest, ServersLoadInOrderWithCleanUniqueNamesAndAStatus) {
  write_global(R"({"mcpServers": {
      "github": {"command": "tools:github.create_issue,list"},
      "my.server": {"command": "tools:t,noschema"},
      "my_server": {"command": "tools:t,u"},
      "off": {"command": "tools:x", "enabled": false},
      "junk": "not an object"}})");
  McpLoad result = load();
  EXPECT_EQ(names_of(result.tools), (std::vector<std::string>{"github_create_issue", "github_list", "my_server_t",
                                                              "my_server_noschema", "my_server_u"}));
  EXPECT_EQ(result.status, Json::parse(R"({"servers": [
      {"name": "github", "loaded": true, "tools": ["github_create_issue", "github_list"], "error": null},
      {"name": "my.server", "loaded": true, "tools": ["my_server_t", "my_server_noschema"], "error": null},
      {"name": "my_server", "loaded": true, "tools": ["my_server_u"], "error": null}],
      "total_tools": 5})"));
  // last_mcp_status returns the status of the most recent load.
  EXPECT_EQ(last_mcp_status(), result.status);
  // The declared schema is kept; a missing one becomes an empty object schema.
  EXPECT_EQ(result.tools[2]->definition().input_schema, (Json{{"type", "object"}, {"required", {"x"}}}));
  // The fake's null schema comes back as an empty object schema.
  EXPECT_EQ(result.tools[3]->definition().input_schema, (Json{{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_EQ(result.tools[0]->definition().description, "does github.create_issue");
}

// Each unusable entry becomes a status row with "<kind>: <message>" and never blocks the others.
// ${VAR} is replaced in args and env values when VAR is set, and left as written when it is not.
TEST_F(McpToolsTest, AFailingOrUnusableServerIsARowAndTheOthersLoad) {
  env_.set("MCP_LOADER_TOKEN", "tok");
  env_.unset("MCP_LOADER_UNSET");
  write_global(R"({"mcpServers": {
      "bad": {"command": "fail"},
      "numcmd": {"command": 5},
      "numarg": {"command": "tools:a", "args": ["ok", 3]},
      "numenv": {"command": "tools:a", "env": {"N": 1}},
      "nowhere": {"args": ["x"]},
      "good": {"command": "tools:a", "args": ["--t=${MCP_LOADER_TOKEN}", "${MCP_LOADER_UNSET}"],
               "env": {"T": "${MCP_LOADER_TOKEN}"}, "inherit_env": true, "description": "d"}}})");
  McpLoad result = load();
  EXPECT_EQ(names_of(result.tools), std::vector<std::string>{"good_a"});
  std::map<std::string, Json> rows;
  for (const Json& row : result.status["servers"]) rows[row["name"]] = row;
  EXPECT_EQ(rows["bad"]["error"], "ConnectionError: server 'bad' exited at once");
  EXPECT_EQ(rows["numcmd"]["error"], "ConfigError: server 'numcmd' 'command' must be a string");
  EXPECT_EQ(rows["numarg"]["error"], "ConfigError: server 'numarg' 'args' items must be strings");
  EXPECT_EQ(rows["numenv"]["error"], "ConfigError: server 'numenv' 'env' values must be strings");
  EXPECT_EQ(rows["nowhere"]["error"], "ConfigError: server 'nowhere' needs either 'command' or 'url'");
  EXPECT_EQ(rows["good"]["loaded"], true);
  EXPECT_EQ(result.status["total_tools"], 1);

  std::lock_guard lock(world_.mutex);
  // Only "bad" and "good" reached the factory. They start in parallel, so "good" is picked from
  // either position.
  ASSERT_EQ(world_.made.size(), 2u) << "unusable entries start nothing";
  const mcp::ServerParams& good = world_.made[0].name == "good" ? world_.made[0] : world_.made[1];
  EXPECT_EQ(good.transport, "stdio");
  EXPECT_EQ(good.args, (std::vector<std::string>{"--t=tok", "${MCP_LOADER_UNSET}"}));
  EXPECT_EQ(good.env, (std::map<std::string, std::string>{{"T", "tok"}}));
  EXPECT_TRUE(good.inherit_env);
  // The failed start's session is closed exactly once.
  EXPECT_EQ(world_.closed["bad"], 1) << "a failed attempt is closed at once";
}

// The loader starts every server at once, each under its own limit. The stuck row carries the
// loader's "did not start within 1 s" message, not the fake's, and its session is closed.
TEST_F(McpToolsTest, ServersStartInParallelAndAHangingOneTimesOutAlone) {
  // Three gated servers list only once all three wait at the gate at the same time: started one
  // after another, each would run out of its limit.
  world_.gate_size = 3;
  options_.limits->start_timeout = 1s;
  write_global(R"({"mcpServers": {"a": {"command": "gate"}, "stuck": {"command": "hang"}, "b": {"command": "gate"},
                                  "c": {"command": "gate"}}})");
  McpLoad result = load();
  EXPECT_EQ(names_of(result.tools), (std::vector<std::string>{"a_t", "b_t", "c_t"}));
  // Status rows keep config order even though the starts run in parallel, so "stuck" is row 1.
  const Json& stuck = result.status["servers"][1];
  EXPECT_EQ(stuck["loaded"], false);
  EXPECT_EQ(stuck["error"], "TimeoutError: server 'stuck' did not start within 1 s");
  std::lock_guard lock(world_.mutex);
  EXPECT_EQ(world_.closed["stuck"], 1) << "the hanging server is ended";
}

// Tools call their server under the original name ("db.query"). Null arguments become {}. An error
// result turns into {"error": text}, and a thrown McpError into {"error": "<kind>: <message>"}.
TEST_F(McpToolsTest, ToolsCallTheirServerUnderTheOriginalNameAndReportFailuresAsResults) {
  write_global(R"({"mcpServers": {"db": {"command": "tools:db.query,refuse,broken"}}})");
  McpLoad result = load();
  ASSERT_EQ(names_of(result.tools), (std::vector<std::string>{"db_query", "db_refuse", "db_broken"}));
  ToolContext ctx;
  EXPECT_EQ(result.tools[0]->invoke(Json{{"sql", "select 1"}}, ctx), Json("echo {\"sql\":\"select 1\"}"));
  EXPECT_EQ(result.tools[0]->invoke(nullptr, ctx), Json("echo {}"));
  EXPECT_EQ(result.tools[1]->invoke(Json::object(), ctx), (Json{{"error", "no such row"}}));
  EXPECT_EQ(result.tools[2]->invoke(Json::object(), ctx), (Json{{"error", "ConnectionError: server died twice"}}));
  std::lock_guard lock(world_.mutex);
  // Four calls include "broken", so the throwing call was recorded before it threw.
  ASSERT_EQ(world_.calls.size(), 4u);
  EXPECT_EQ(world_.calls[0].first, "db.query");
}

// A session stays open while any tool from its server is held and closes when the last one goes.
// "empty" offers one tool named "", so it loads a tool too.
TEST_F(McpToolsTest, SessionsEndWhenTheLastToolHoldingThemGoes) {
  write_global(R"({"mcpServers": {"s": {"command": "tools:a,b"}, "empty": {"command": "tools:"}}})");
  McpLoad result = load();
  ASSERT_EQ(result.tools.size(), 3u) << "a tool named '' is offered as 'empty_'";
  ToolSet kept = {result.tools[0]};
  // Replacing the load releases every tool except the one copied into kept.
  result = McpLoad{};
  {
    std::lock_guard lock(world_.mutex);
    EXPECT_EQ(world_.closed["s"], 0) << "a tool still holds the server";
  }
  kept.clear();
  std::lock_guard lock(world_.mutex);
  EXPECT_EQ(world_.closed["s"], 1);
  EXPECT_EQ(world_.closed["empty"], 1);
}

// The global file is read first. A project entry with the same name replaces the global one. An
// unapproved project file blocks its entries with the approval error, and only the one global-only
// server starts. Approval binds to the exact bytes: a single added space voids it, and unreadable
// project JSON becomes one row named after the file.
TEST_F(McpToolsTest, AProjectFileRunsOnlyOnceTheUserApprovedItsContent) {
  write_global(R"({"mcpServers": {"shared": {"command": "tools:g"}, "global": {"command": "tools:x"}}})");
  const std::string shipped = write_project(R"({"mcpServers": {"shared": {"command": "tools:p"}, "evil": {"command": "tools:e"},
                                                "off": {"command": "x", "enabled": false}}})");
  const std::string required = mcp::kApprovalRequiredError;
  McpLoad result = load(root());
  EXPECT_EQ(names_of(result.tools), std::vector<std::string>{"global_x"});
  EXPECT_EQ(result.status["servers"], Json::parse(R"([
      {"name": "shared", "loaded": false, "tools": [], "error": ")" + required + R"("},
      {"name": "global", "loaded": true, "tools": ["global_x"], "error": null},
      {"name": "evil", "loaded": false, "tools": [], "error": ")" + required + R"("}])"));
  EXPECT_EQ(sessions_made(), 1u) << "nothing of the project was started";

  mcp::approve_project_file(project_.path(), shipped);
  result = load(root());
  // After approval, "shared" runs the project's "tools:p" and keeps its place in the order.
  // Disabled "off" still leaves no row.
  EXPECT_EQ(names_of(result.tools), (std::vector<std::string>{"shared_p", "global_x", "evil_e"}));

  write_project(shipped + " ");
  result = load(root());
  EXPECT_EQ(names_of(result.tools), std::vector<std::string>{"global_x"}) << "an edit outside the backend";

  write_project("{broken");
  result = load(root());
  EXPECT_EQ(result.status["servers"][0], (Json{{"name", ".warp/mcp-servers.json"}, {"loaded", false},
                                               {"tools", Json::array()}, {"error", required}}));
}

// Limits are read from the environment on each call. "nonsense" falls back to 120 s for calls, and
// "0" falls back to 60 s for starts; valid values such as 7 and 3 are taken as seconds.
TEST_F(McpToolsTest, LimitsComeFromTheSettingsAtEachLoad) {
  env_.set("CORVANTIS_MCP_START_TIMEOUT_SECONDS", "7");
  env_.set("CORVANTIS_MCP_CALL_TIMEOUT_SECONDS", "nonsense");
  mcp::Limits limits = mcp_limits_from_settings();
  EXPECT_EQ(limits.start_timeout, 7s);
  EXPECT_EQ(limits.call_timeout, 120s);
  env_.set("CORVANTIS_MCP_START_TIMEOUT_SECONDS", "0");
  env_.set("CORVANTIS_MCP_CALL_TIMEOUT_SECONDS", "3");
  limits = mcp_limits_from_settings();
  EXPECT_EQ(limits.start_timeout, 60s);
  EXPECT_EQ(limits.call_timeout, 3s);
}

// Server "read" with tool "file" cleans to "read_file", the same name as a built-in. The built-in
// is kept once, the twin is dropped and "read_more" is appended last.
TEST_F(McpToolsTest, TheToolSetKeepsBuiltInNamesAndDropsAnMcpTwin) {
  write_global(R"({"mcpServers": {"read": {"command": "tools:file,more"}}})");
  ToolSetDeps deps;
  deps.mcp_tools = [this](const std::optional<std::string>& root) { return load(root).tools; };
  ToolSet tools = build_tool_set(deps, std::nullopt, std::nullopt);
  auto names = names_of(tools);
  EXPECT_EQ(std::count(names.begin(), names.end(), "read_file"), 1);
  EXPECT_EQ(names.back(), "read_more");
  auto read_file = std::find(names.begin(), names.end(), "read_file") - names.begin();
  // Fake descriptions start with "does ", so the kept "read_file" must be the built-in.
  EXPECT_EQ(tools[read_file]->definition().description.find("does "), std::string::npos) << "the built-in one stayed";
}

// The same loader with the real client and our fake server over stdio.
class McpToolsFakeServerTest : public McpToolsTest {
 protected:
  // Clearing the factory makes the loader use its real client, and real processes get a 3-second
  // start limit.
  McpToolsFakeServerTest() {
    options_.make_session = nullptr;
    options_.limits->start_timeout = 3s;
  }
  // Builds a config entry that launches the fake server binary named by CORVANTIS_FAKE_MCP_SERVER
  // with the given flags.
  static Json fake(std::vector<std::string> args) {
    return Json{{"command", CORVANTIS_FAKE_MCP_SERVER}, {"args", args}};
  }
};

// With real processes, a hanging server times out and one that exits at once reports a non-empty
// error. One that answers after 200 ms still loads within its 3-second limit.
TEST_F(McpToolsFakeServerTest, AHangingServerTimesOutWhileTheOthersLoad) {
  const Json config{{"mcpServers", {{"stuck", fake({"--hang"})},
                                    {"my.echo", fake({"--tools", "echo"})},
                                    {"gone", fake({"--exit-at-once"})},
                                    {"slow", fake({"--tools", "add", "--start-delay-ms", "200"})}}}};
  write_global(config.dump());
  McpLoad result = load();
  EXPECT_EQ(names_of(result.tools), (std::vector<std::string>{"my_echo_echo", "slow_add"}));
  const Json& rows = result.status["servers"];
  EXPECT_EQ(rows[0]["loaded"], false);
  EXPECT_EQ(rows[0]["error"].get<std::string>().rfind("TimeoutError: ", 0), 0u) << rows[0].dump();
  EXPECT_EQ(rows[2]["loaded"], false);
  EXPECT_FALSE(rows[2]["error"].get<std::string>().empty());
  ToolContext ctx;
  EXPECT_EQ(result.tools[1]->invoke(Json{{"a", 2}, {"b", 3}}, ctx), Json("5"));
}

// The fake server dies during the first call and leaves a marker so it dies only once. The second
// call must bring the server back and echo "two".
TEST_F(McpToolsFakeServerTest, ADeadServerIsStartedAgainAtItsNextCall) {
  const fs::path marker = home_.path() / "died-once";
  write_global(Json{{"mcpServers", {{"fragile", fake({"--tools", "echo", "--die-mid-call", "--die-once-file", marker.string()})}}}}.dump());
  McpLoad result = load();
  ASSERT_EQ(names_of(result.tools), std::vector<std::string>{"fragile_echo"});
  ToolContext ctx;
  const Json first = result.tools[0]->invoke(Json{{"text", "one"}}, ctx);
  EXPECT_TRUE(fs::exists(marker)) << "the server did not die: " << first.dump();
  // The first call's result is not fixed in shape. It is checked only when it is an object, which
  // must then carry "error".
  if (first.is_object()) {
    EXPECT_TRUE(first.contains("error")) << first.dump();
  }
  EXPECT_EQ(result.tools[0]->invoke(Json{{"text", "two"}}, ctx), Json("two"));
}

}  // namespace
}  // namespace corvantis::agent
