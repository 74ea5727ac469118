// The project lifecycle endpoints through a real server and HTTP client, with the real framework
// adapter running a recording tool, and real git behind the clone pre-flight.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "core/process_helpers.h"
#include "core/scoped_env.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/orchestrator/routes.h"
#include "fakes/framework_recording_tool.h"
#include "fakes/server_harness.h"
#include "vcs/git_remote.h"

namespace corvantis::orchestrator {
namespace {

using core::Json;
using testing::GitRemote;
using testing::RecordingTool;

// The token is put in GITHUB_TOKEN by some tests. Its distinct text lets the assertions search
// response bodies and the remote's log for any copy of it.
constexpr const char* kLifecycleToken = "ghp_lifecycleSECRET77";

// The JSON row the recording tool prints on stdout. Routes that parse the tool's output should
// hand it back unchanged, so tests compare response fields with it.
const Json kProjectRow{{"slug", "demo"}, {"name", "Demo"}, {"local_path", "/tmp/demo"}};

// Each test gets its own real server. The lifecycle routes run with a framework adapter whose
// binary is the recording tool. The activity hooks collect usage records and captured events in
// vectors guarded by one mutex.
class LifecycleRoutesTest : public ::testing::Test {
 protected:
  // HOME and PATH are taken from the GitRemote fixture so that git run by the clone pre-flight
  // sees that environment. GITHUB_TOKEN and BMAD_SECRETS_PROVIDER are removed so every test starts
  // without a token unless it sets one.
  LifecycleRoutesTest() {
    env_.unset("BMAD_SECRETS_PROVIDER");
    env_.set("HOME", remote_.home().string());
    env_.set("PATH", remote_.path_env());
    env_.unset("GITHUB_TOKEN");
    OrchestratorDeps deps;
    // The lambda reads adapter_ on each call instead of capturing its current value. A test can
    // therefore swap adapter_ after the routes are registered, as the streaming test does.
    deps.framework = [this] { return adapter_; };
    // Both hooks push under mutex_ because they may run on server threads while the test thread
    // reads. Tests read usage_ through usage() and events_ under an explicit lock.
    deps.activity.record_usage = [this](const std::string& action, const Json& scope) {
      std::lock_guard lock(mutex_);
      usage_.push_back(Json{{"action", action}, {"scope", scope}});
    };
    deps.activity.capture = [this](const std::string& event, const Json& properties) {
      std::lock_guard lock(mutex_);
      events_.push_back(Json{{"event", event}, {"properties", properties}});
    };
    register_lifecycle_routes(router_, deps);
    // The server is started only after registration, so the router already holds every route when
    // the first request can arrive.
    server_ = std::make_unique<testing::RunningServer>(router_);
  }

  // Content-Type is added only when a body is given, and an absent body goes out as an empty
  // string. The provision test relies on this to send a POST with no body at all.
  testing::ClientResponse call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    testing::HeaderList headers;
    if (body) headers.push_back({"Content-Type", "application/json"});
    return testing::send_request(method, server_->url(path), headers, body ? body->dump() : "");
  }
  // The argument vector of the tool's only call.
  std::vector<std::string> only_call() {
    // EXPECT rather than ASSERT records a wrong count without leaving the helper. An empty list
    // still yields an empty vector instead of an out-of-range index, so later has() checks stay
    // harmless.
    auto calls = tool_.calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? std::vector<std::string>{} : calls[0].argv;
  }
  static bool has(const std::vector<std::string>& argv, const std::string& item) {
    return std::find(argv.begin(), argv.end(), item) != argv.end();
  }
  // Returns a copy taken under the lock, so the caller can inspect it while server threads may
  // still append.
  std::vector<Json> usage() {
    std::lock_guard lock(mutex_);
    return usage_;
  }

  // Members are constructed in declaration order, so tool_ exists before adapter_'s initializer
  // reads tool_.path(). They are destroyed in reverse, so server_ goes first and the environment
  // is restored last.
  testing::ScopedEnv env_;
  GitRemote remote_;
  RecordingTool tool_;
  // The adapter runs tool_.path() as its binary, which is why the health check reports that path
  // as "bin".
  std::shared_ptr<framework::FrameworkAdapter> adapter_ =
      std::make_shared<framework::BmadAdapter>(framework::BmadLocation{tool_.path(), std::nullopt});
  http::Router router_;
  std::unique_ptr<testing::RunningServer> server_;
  std::mutex mutex_;
  std::vector<Json> usage_, events_;
};

// Each case differs from a valid body by one field and must fail validation with 422, naming the
// failed check in detail[0].type. A tier of 0 or 4 is rejected, while tier 2 is accepted in the
// next test.
TEST_F(LifecycleRoutesTest, CreateChecksItsBodyBeforeTheToolRuns) {
  const Json base{{"path", "/tmp/demo"}, {"name", "Demo"}};
  struct Case {
    Json patch;
    const char* type;
  };
  const Case cases[] = {
      {Json{{"tier", 0}}, "greater_than_equal"},
      {Json{{"tier", 4}}, "less_than_equal"},
      {Json{{"tier", "high"}}, "int_parsing"},
      {Json{{"name", nullptr}}, "string_type"},
      {Json{{"with_mcps", "github"}}, "list_type"},
  };
  for (const auto& c : cases) {
    Json body = base;
    // update overwrites the key in the copy. For example, {"name": null} replaces "Demo", and the
    // body then fails with string_type.
    body.update(c.patch);
    SCOPED_TRACE(body.dump());
    auto response = call("POST", "/projects", body);
    ASSERT_EQ(response.status, 422) << response.body;
    EXPECT_EQ(Json::parse(response.body)["detail"][0]["type"], c.type);
  }
  // No rejected body reached the tool or the usage hook.
  EXPECT_TRUE(tool_.calls().empty());
  EXPECT_TRUE(usage().empty());
}

// Covers three create calls. Tier 2 becomes preset minimal, sent as "-p minimal" and reported in a
// project_created event. An explicit null preset drops -p. A create whose tool fails still leaves
// a usage record.
TEST_F(LifecycleRoutesTest, CreatePassesThePresetRuleAndRecordsEvenAFailure) {
  tool_.reply_default({.out = kProjectRow.dump()});
  auto response = call("POST", "/projects", Json{{"path", "/tmp/demo"}, {"name", "Demo"}, {"tier", 2}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Json::parse(response.body)["slug"], "demo");
  auto argv = only_call();
  EXPECT_TRUE(has(argv, "-p") && has(argv, "minimal")) << core::join(argv, " ");
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(events_.size(), 1u);
    // client is null because the body named none; slug comes from the tool's output row.
    EXPECT_EQ(events_[0], (Json{{"event", "project_created"}, {"properties", {{"slug", "demo"}, {"preset", "minimal"}, {"client", nullptr}}}}));
  }

  // reset clears the recorded calls, so only_call() sees only the next request. The reply is set
  // again before that request.
  tool_.reset();
  tool_.reply_default({.out = kProjectRow.dump()});
  // With preset given as null and no tier, the tool receives no -p flag at all.
  call("POST", "/projects", Json{{"path", "/tmp/demo"}, {"name", "Demo"}, {"preset", nullptr}});
  EXPECT_FALSE(has(only_call(), "-p"));

  tool_.reset();
  // The tool exits 1 with only stderr, and the route answers 500.
  tool_.reply_default({.err = "path exists", .exit_code = 1});
  response = call("POST", "/projects", Json{{"path", "/tmp/demo"}, {"name", "Late"}, {"client", "Acme"}});
  EXPECT_EQ(response.status, 500);
  auto recorded = usage();
  // There are three records for three calls, including the failed one. The third shows preset
  // minimal although the body had neither tier nor preset. So an absent preset defaults to
  // minimal, while the explicit null in the second call meant none.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[2], (Json{{"action", "project.create"}, {"scope", {{"name", "Late"}, {"preset", "minimal"}, {"client", "Acme"}}}}));
}

TEST_F(LifecycleRoutesTest, TheStreamRelaysEachLineAndEndsWithDone) {
  // The tool prints a plain line and then the project row as its last line. The stream should
  // relay both and build the final event from the row.
  tool_.reply_default({.out = "scaffolding\n" + kProjectRow.dump() + "\n"});
  auto response = call("POST", "/projects:create-stream", Json{{"path", "/tmp/demo"}, {"name", "Demo"}});
  ASSERT_EQ(response.status, 200);
  // rfind(..., 0) == 0 is a prefix test, so a charset parameter after the media type is allowed.
  EXPECT_EQ(response.header("content-type").rfind("text/event-stream", 0), 0u);
  EXPECT_EQ(response.header("cache-control"), "no-cache");
  EXPECT_EQ(response.header("x-accel-buffering"), "no");
  // records[0] and records[1] are the two lines of the first event, a log record whose text starts
  // with "starting: ".
  auto records = core::split(response.body, '\n');
  EXPECT_EQ(records[0], "event: log");
  EXPECT_EQ(records[1].rfind("data: {\"text\":\"starting: ", 0), 0u) << records[1];
  // Each relayed stdout line becomes a log event whose data is {"text": line}, ended by a blank
  // line.
  const std::string tail = "event: log\ndata: {\"text\":\"scaffolding\"}\n\n";
  EXPECT_NE(response.body.find(tail), std::string::npos) << response.body;
  // rfind picks the last done event. The 18 added to it is the length of "event: done\ndata: " (11
  // + 1 + 6). parse then reads from the JSON object, and the trailing blank line is whitespace it
  // accepts.
  const std::size_t done = response.body.rfind("event: done\ndata: ");
  ASSERT_NE(done, std::string::npos);
  Json last = Json::parse(response.body.substr(done + 18));
  EXPECT_EQ(last["project"], kProjectRow);
  // The first and the last occurrence are the same, so there is exactly one done event.
  EXPECT_EQ(response.body.find("event: done"), done);  // exactly one

  // A tool that prints a line and exits 3 still gets a streamed answer. Its done event carries an
  // error naming the exit code instead of a project.
  tool_.reply_default({.out = "half way\n", .exit_code = 3});
  response = call("POST", "/projects:create-stream", Json{{"path", "/tmp/demo"}, {"name", "Demo"}});
  EXPECT_NE(response.body.find("event: done\ndata: {\"error\":\"bmad init exited with code 3\""), std::string::npos) << response.body;

  // An invalid tier is refused with a plain 422 before any stream starts. None of the three stream
  // calls added a usage record.
  EXPECT_EQ(call("POST", "/projects:create-stream", Json{{"path", "/tmp/demo"}, {"name", "Demo"}, {"tier", 9}}).status, 422);
  EXPECT_TRUE(usage().empty());
}

TEST_F(LifecycleRoutesTest, AStreamWhoseClientLeavesStopsTheToolAtOnce) {
  // A tool that says one line, then would stay silent for half a minute before its next one.
  testing::TempDir dir;
  const auto script = dir / "bmad";
  // $$ is the shell's own PID, written before "step 1" is printed. Once "step 1" arrives, the PID
  // file is therefore complete.
  testing::write_text(script, "#!/bin/bash\necho $$ > '" + (dir / "pid").string() + "'\necho 'step 1'\nsleep 30\necho 'step 2'\n");
  ::chmod(script.c_str(), 0755);
  // This takes effect without re-registering routes because the framework lambda reads adapter_
  // per request.
  adapter_ = std::make_shared<framework::BmadAdapter>(framework::BmadLocation{script.string(), std::nullopt});

  // A raw socket lets the test drop the connection in the middle of the stream.
  testing::RawClient client(server_->port());
  const std::string body = Json{{"path", "/tmp/demo"}, {"name", "Demo"}}.dump();
  ASSERT_TRUE(client.send("POST /projects:create-stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // Waiting for "step 1" proves the script is running and has written its PID.
  ASSERT_TRUE(client.read_until("step 1")) << client.received();
  std::ifstream pid_file(dir / "pid");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  // The connection closes while the script sits in "sleep 30". Ending within 10 seconds shows the
  // server stopped the tool instead of waiting for it.
  client.close();
  // Well before the tool's next line would have come.
  EXPECT_TRUE(testing::process_ends(pid, std::chrono::seconds(10)));
}

// When the remote refuses, the HTTPS pre-flight answers 422 with code clone_auth_failed and never
// runs the tool. The hint depends on whether GITHUB_TOKEN is set.
TEST_F(LifecycleRoutesTest, APrivateRepositoryWithoutAccessIsRefusedBeforeTheToolRuns) {
  remote_.refuse();
  auto response = call("POST", "/projects:takeover", Json{{"repo", GitRemote::kPrivate}, {"name", "Private"}});
  ASSERT_EQ(response.status, 422) << response.body;
  Json detail = Json::parse(response.body)["detail"];
  EXPECT_EQ(detail["code"], "clone_auth_failed");
  EXPECT_EQ(detail["hint"], "Set GITHUB_TOKEN in Connections.");
  // error and stderr carry the same text, and it includes git's own "Repository not found".
  EXPECT_EQ(detail["error"], detail["stderr"]);
  EXPECT_NE(detail["stderr"].get<std::string>().find("Repository not found"), std::string::npos);
  EXPECT_TRUE(tool_.calls().empty());

  // With a token the refusal names the stored token, and the token shows nowhere.
  env_.set("GITHUB_TOKEN", kLifecycleToken);
  // The refusal is now blamed on the stored token. Neither the response body nor the remote's log
  // contains the token text.
  response = call("POST", "/projects:takeover", Json{{"repo", GitRemote::kPrivate}, {"name", "Private"}});
  EXPECT_EQ(Json::parse(response.body)["detail"]["hint"], "GitHub rejected the stored token. Update it in Connections.");
  EXPECT_EQ(response.body.find(kLifecycleToken), std::string::npos);
  EXPECT_EQ(remote_.log_text().find(kLifecycleToken), std::string::npos);
  EXPECT_TRUE(tool_.calls().empty());
}

TEST_F(LifecycleRoutesTest, ReachableAndSshRepositoriesGoToTheTool) {
  // A takeover reply holds the project and a classification. The route should return it as the
  // tool printed it.
  const Json adopted{{"project", kProjectRow}, {"classification", Json::object()}};
  tool_.reply_default({.out = adopted.dump()});
  env_.set("GITHUB_TOKEN", kLifecycleToken);
  auto response = call("POST", "/projects:takeover", Json{{"repo", GitRemote::kPrivate}, {"name", "Private"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Json::parse(response.body), adopted);
  // One remote contact is the pre-flight for the HTTPS URL. After it passes, the tool receives
  // --repo with that URL and the argument "auto".
  EXPECT_EQ(remote_.calls().size(), 1u);
  auto argv = only_call();
  // join puts the whole argument vector into the failure message.
  EXPECT_TRUE(has(argv, "--repo") && has(argv, GitRemote::kPrivate) && has(argv, "auto")) << core::join(argv, " ");

  tool_.reset();
  tool_.reply_default({.out = adopted.dump()});
  response = call("POST", "/projects:takeover", Json{{"repo", "git@github.com:acme/private.git"}, {"name", "Ssh"}});
  EXPECT_EQ(response.status, 200);
  // The count stays at 1 after the SSH-form URL, so no pre-flight ran for it, yet the tool was
  // still called.
  EXPECT_EQ(remote_.calls().size(), 1u);  // no pre-flight for SSH
  EXPECT_EQ(tool_.calls().size(), 1u);
}

// A failing tool that prints JSON on stdout decides the answer. With a "code" the route answers
// 422 and keeps the hint; without one it answers 500 with a null hint. In both cases stderr is
// scrubbed of the token.
TEST_F(LifecycleRoutesTest, AFailedTakeoverAnswersItsCodeWithSecretsScrubbed) {
  env_.set("GITHUB_TOKEN", kLifecycleToken);
  const std::string leak = std::string("fatal: could not read from https://x-access-token:") + kLifecycleToken + "@github.com/acme/x";
  struct Case {
    Json tool_answer;
    int exit_code;
    long status;
  };
  const Case cases[] = {
      {Json{{"error", "cannot clone"}, {"code", "clone_failed"}, {"hint", "Check the URL."}, {"stderr", leak}}, 1, 422},
      {Json{{"error", "registry busy"}, {"stderr", leak}}, 1, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool_answer.dump());
    tool_.reply_default({.out = c.tool_answer.dump(), .exit_code = c.exit_code});
    auto response = call("POST", "/projects:takeover", Json{{"path", "/srv/code"}, {"name", "Code"}});
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(response.body.find(kLifecycleToken), std::string::npos) << response.body;
    Json detail = Json::parse(response.body)["detail"];
    EXPECT_EQ(detail["stderr"], "fatal: could not read from https://***@github.com/acme/x");
    // value() yields null when the tool gave no hint, so the second case expects detail.hint to be
    // null.
    EXPECT_EQ(detail["hint"], c.tool_answer.value("hint", Json(nullptr)));
  }
  // A failure without structured fields keeps the standard mapping, scrubbed too.
  tool_.reply_default({.err = leak, .exit_code = 1});
  // Without JSON on stdout the detail is a string. It is "bmad takeover failed: " followed by
  // stderr, scrubbed the same way.
  auto response = call("POST", "/projects:takeover", Json{{"path", "/srv/code"}, {"name", "Code"}});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(Json::parse(response.body)["detail"], "bmad takeover failed: fatal: could not read from https://***@github.com/acme/x");
}

// A tool answer of deleted:false becomes 404 with a message naming the slug. --purge-files is
// passed only for purge_files=true, and a value that is not a boolean is refused with 422.
TEST_F(LifecycleRoutesTest, DeleteAnswersNotFoundOrTheMergedResult) {
  tool_.reply_default({.out = Json{{"deleted", false}}.dump()});
  auto response = call("DELETE", "/projects/ghost");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(Json::parse(response.body)["detail"], "no project 'ghost'");
  EXPECT_FALSE(has(only_call(), "--purge-files"));

  tool_.reset();
  tool_.reply_default({.out = Json{{"deleted", true}, {"purged", true}}.dump()});
  response = call("DELETE", "/projects/demo?purge_files=true");
  ASSERT_EQ(response.status, 200);
  // The exact string also fixes key order: ok comes first, followed by the tool's fields.
  EXPECT_EQ(response.body, R"({"ok":true,"deleted":true,"purged":true})");
  EXPECT_TRUE(has(only_call(), "--purge-files"));
  EXPECT_EQ(call("DELETE", "/projects/demo?purge_files=maybe").status, 422);
}

// framework_version wins over bmad_version, and an empty framework_version counts as absent.
// Whichever value is chosen reaches the tool as --bmad-version. With neither given, no flag is
// passed.
TEST_F(LifecycleRoutesTest, UpgradeTakesEitherNameOfTheVersion) {
  struct Case {
    const char* query;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"?bmad_version=6.1", "6.1"},
      {"?framework_version=7.0&bmad_version=6.1", "7.0"},
      {"?framework_version=&bmad_version=6.1", "6.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case starts from a clean call list, so only_call() sees just this case's request.
    tool_.reset();
    tool_.reply_default({.out = R"({"upgraded":true})"});
    auto response = call("POST", std::string("/projects/demo/upgrade") + c.query);
    EXPECT_EQ(response.status, 200);
    auto argv = only_call();
    auto flag = std::find(argv.begin(), argv.end(), "--bmad-version");
    if (c.version) {
      ASSERT_NE(flag, argv.end());
      // The value must be the argument right after the flag.
      EXPECT_EQ(*(flag + 1), *c.version);
    } else {
      EXPECT_EQ(flag, argv.end());
    }
  }
}

// A body without env is refused before the tool runs, and an empty env answers 500 with the rule
// text. A valid deploy passes --status succeeded by default. An explicit null status omits the
// flag.
TEST_F(LifecycleRoutesTest, DeployValidatesRecordsAndPassesTheDefaultStatus) {
  EXPECT_EQ(call("POST", "/projects/demo/deploy", Json::object()).status, 422);
  EXPECT_TRUE(tool_.calls().empty());

  auto response = call("POST", "/projects/demo/deploy", Json{{"env", ""}});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(Json::parse(response.body)["detail"], "deploy requires env=staging|production");

  response = call("POST", "/projects/demo/deploy", Json{{"env", "staging"}, {"target", "eu"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.body, R"({"ok":true})");
  auto argv = only_call();
  auto status = std::find(argv.begin(), argv.end(), "--status");
  ASSERT_NE(status, argv.end());
  EXPECT_EQ(*(status + 1), "succeeded");
  auto recorded = usage();
  ASSERT_EQ(recorded.size(), 2u);
  // The usage scope takes project_id from the path segment and env and target from the body.
  EXPECT_EQ(recorded[1], (Json{{"action", "deploy.run"}, {"scope", {{"project_id", "demo"}, {"env", "staging"}, {"target", "eu"}}}}));

  tool_.reset();
  call("POST", "/projects/demo/deploy", Json{{"env", "production"}, {"status", nullptr}});
  EXPECT_FALSE(has(only_call(), "--status"));
}

TEST_F(LifecycleRoutesTest, ReadsAndSimpleActionsAnswerWhatTheToolSays) {
  auto health = Json::parse(call("GET", "/health").body);
  // Health reports the framework name and the binary the adapter was built with.
  EXPECT_EQ(health, (Json{{"ok", true}, {"framework", "bmad"}, {"bin", tool_.path()}}));

  env_.unset("HOME");
  env_.unset("USERPROFILE");
  // With HOME and USERPROFILE both unset, both fields are empty strings rather than an error.
  EXPECT_EQ(Json::parse(call("GET", "/system/home").body), (Json{{"home", ""}, {"projects_dir", ""}}));
  env_.set("USERPROFILE", "/users/me");
  // USERPROFILE is used when HOME is missing, and projects_dir follows it here.
  EXPECT_EQ(Json::parse(call("GET", "/system/home").body), (Json{{"home", "/users/me"}, {"projects_dir", "/users/me"}}));

  tool_.reply_default({.out = Json::array({kProjectRow}).dump()});
  auto list = call("GET", "/projects?awaiting_approval=true&client=Acme");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Json::parse(list.body)[0]["slug"], "demo");
  // Query booleans are validated, so "perhaps" is refused with 422.
  EXPECT_EQ(call("GET", "/projects?awaiting_approval=perhaps").status, 422);

  tool_.reply_default({.out = R"({"preset":"web","mcps":["github"],"skills":[]})"});
  // A POST with no body is refused while an empty object is accepted, so the body is required even
  // though it may be empty.
  EXPECT_EQ(call("POST", "/projects/demo/provision").status, 422);  // the body is required
  auto provision = call("POST", "/projects/demo/provision", Json::object());
  ASSERT_EQ(provision.status, 200) << provision.body;
  EXPECT_EQ(Json::parse(provision.body)["mcps"], Json::array({"github"}));

  tool_.reply_default({.out = R"([{"severity":"warn","message":"no README"}])"});
  EXPECT_EQ(Json::parse(call("GET", "/projects/demo/doctor").body), (Json::array({{{"severity", "warn"}, {"message", "no README"}}})));

  tool_.reply_default({.out = R"({"detected_preset":"web"})"});
  EXPECT_EQ(Json::parse(call("POST", "/projects/demo/classify").body)["detected_preset"], "web");

  // A tool failure on a read answers 500, and the body still contains the tool's stderr.
  tool_.reply_default({.err = "no such project: ghost", .exit_code = 44});
  auto status = call("GET", "/projects/ghost/status");
  EXPECT_EQ(status.status, 500);
  EXPECT_NE(status.body.find("no such project"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::orchestrator
