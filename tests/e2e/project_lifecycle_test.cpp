// The project lifecycle through the real backend and the embedded stand-in tool: create (plain,
// streamed, and streamed then abandoned), the project's actions, takeover of a directory and of a
// repository cloned by real git from a local bare repository under a GitHub address, and delete.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "core/process_helpers.h"
#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "fakes/backend_process.h"
#include "fakes/server_harness.h"
#include "vcs/git_remote.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A token value that must never appear in responses, in the remote's log or in the clone's config.
constexpr const char* kE2eToken = "ghp_e2eLifecycleTOKEN5";

std::string lifecycle_standin() {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "bmad").string();
}

// The parent of process `pid`, from /proc.
pid_t parent_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("PPid:", 0) == 0) return std::stoi(line.substr(5));
  return 0;
}

// Each test builds its own backend in start(), so it can add environment such as GITHUB_TOKEN.
// remote_ supplies HOME and PATH, and the tests read back its calls() as the git invocations it
// saw.
class ProjectLifecycleE2E : public ::testing::Test {
 protected:
  void start(EnvMap extra = {}) {
    // CORVANTIS_BMAD_BIN points the backend at the tool binary, and /health reports that path
    // back.
    EnvMap env{{"HOME", remote_.home().string()},
               {"PATH", remote_.path_env()},
               {"CORVANTIS_BMAD_BIN", lifecycle_standin()}};
    env.merge(extra);
    backend_ = std::make_unique<BackendProcess>(env);
    ASSERT_TRUE(backend_->start()) << backend_->stderr_text();
  }
  // The Content-Type header goes only with a body, so nullopt sends a body-less request.
  ClientResponse call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    HeaderList headers;
    if (body) headers.push_back({"Content-Type", "application/json"});
    return send_request(method, backend_->url("/api/orchestrator" + path), headers, body ? body->dump() : "", std::chrono::seconds(60));
  }
  Json slugs() {
    Json out = Json::array();
    for (const Json& project : Json::parse(call("GET", "/projects").body)) out.push_back(project["slug"]);
    return out;
  }

  GitRemote remote_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(ProjectLifecycleE2E, AProjectIsCreatedWorkedOnAndDeleted) {
  start();
  const fs::path root = remote_.home() / "demo";
  auto created = call("POST", "/projects", Json{{"path", root.string()}, {"name", "Demo"}, {"git_init", false}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string slug = Json::parse(created.body)["slug"];
  EXPECT_EQ(slugs(), Json::array({slug}));
  // A second create for the same path, this time with tier 4, is refused with 422.
  EXPECT_EQ(call("POST", "/projects", Json{{"path", root.string()}, {"name", "Demo"}, {"tier", 4}}).status, 422);

  auto health = Json::parse(call("GET", "/health").body);
  EXPECT_EQ(health["framework"], "bmad");
  EXPECT_EQ(health["bin"], lifecycle_standin());
  EXPECT_EQ(Json::parse(call("GET", "/system/home").body)["home"], remote_.home().string());

  struct Step {
    std::string method, path;
    std::optional<Json> body;
    long status;
  };
  // Each row is one request and the status it must get. Provision needs a JSON body, even {}.
  // Deploy without env gives 422, while an empty env gives 500.
  const Step steps[] = {
      {"GET", "/projects/" + slug + "/status", std::nullopt, 200},
      {"POST", "/projects/" + slug + "/classify", std::nullopt, 200},
      {"POST", "/projects/" + slug + "/provision", Json::object(), 200},
      {"POST", "/projects/" + slug + "/provision", std::nullopt, 422},
      {"GET", "/projects/" + slug + "/doctor", std::nullopt, 200},
      {"POST", "/projects/" + slug + "/upgrade", std::nullopt, 200},
      {"POST", "/projects/" + slug + "/deploy", Json{{"env", "staging"}, {"sha", "abc123"}}, 200},
      {"POST", "/projects/" + slug + "/deploy", Json::object(), 422},
      {"POST", "/projects/" + slug + "/deploy", Json{{"env", ""}}, 500},
      // The stand-in exits with 1 for an unknown project: the standard mapping makes that a 500.
      {"GET", "/projects/ghost/status", std::nullopt, 500},
      {"GET", "/projects/ghost/doctor", std::nullopt, 500},
  };
  for (const auto& step : steps) {
    // SCOPED_TRACE names the failing row in the test output.
    SCOPED_TRACE(step.method + " " + step.path);
    auto response = call(step.method, step.path, step.body);
    EXPECT_EQ(response.status, step.status) << response.body;
  }
  EXPECT_TRUE(Json::parse(call("GET", "/projects/" + slug + "/doctor").body).is_array());

  auto removed = call("DELETE", "/projects/" + slug);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Json::parse(removed.body)["ok"], true);
  EXPECT_TRUE(fs::is_directory(root));  // without purge the tree stays
  // A second delete of the same slug gives 404, with the slug in the detail.
  auto again = call("DELETE", "/projects/" + slug);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Json::parse(again.body)["detail"], "no project '" + slug + "'");

  // With purge the tree goes too.
  created = call("POST", "/projects", Json{{"path", root.string()}, {"name", "Demo"}, {"git_init", false}});
  ASSERT_EQ(created.status, 200) << created.body;
  // purge_files=true removes the directory, and the project list is empty again.
  removed = call("DELETE", "/projects/" + std::string(Json::parse(created.body)["slug"]) + "?purge_files=true");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(slugs(), Json::array());
}

TEST_F(ProjectLifecycleE2E, AStreamedCreateReportsProgressAndAnAbandonedOneLeavesNothing) {
  start();
  auto streamed = call("POST", "/projects:create-stream", Json{{"path", (remote_.home() / "streamed").string()}, {"name", "Streamed"}});
  ASSERT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.body.find("event: log\ndata: {\"text\":\"scaffolded "), std::string::npos) << streamed.body;
  // The done event's JSON starts 18 characters after the match, since "event: done\n" is 12
  // characters and "data: " is 6.
  const std::size_t done = streamed.body.find("event: done\ndata: ");
  ASSERT_NE(done, std::string::npos) << streamed.body;
  EXPECT_EQ(Json::parse(streamed.body.substr(done + 18))["project"]["name"], "Streamed");
  EXPECT_EQ(slugs().size(), 1u);

  // git init never answers: the client leaves while the tool waits for it.
  remote_.hang();
  // A raw client is used so the connection can be closed mid-stream.
  RawClient client(backend_->port());
  const std::string body = Json{{"path", (remote_.home() / "abandoned").string()}, {"name", "Abandoned"}}.dump();
  ASSERT_TRUE(client.send("POST /api/orchestrator/projects:create-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(client.read_until("scaffolded ", std::chrono::seconds(30))) << client.received();
  // The second "git init" is the one that hangs.
  pid_t git = 0;
  // This polls up to 500 × 20 ms, 10 s in all. The count covers every recorded call, so the
  // streamed create above made the first init and the abandoned create makes the second.
  for (int i = 0; i < 500 && git == 0; ++i) {
    int inits = 0;
    for (const auto& c : remote_.calls())
      if (!c.argv.empty() && c.argv[0] == "init" && ++inits == 2) git = c.pid;
    if (git == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(git, 0);
  // The hanging git's parent is the tool. Requiring more than 1 rules out a vanished process (0)
  // and one already handed to init (1).
  const pid_t tool = parent_of(git);
  ASSERT_GT(tool, 1);
  client.close();
  // Closing the connection must end the tool within 10 s.
  EXPECT_TRUE(process_ends(tool, std::chrono::seconds(10)));
  // The tool's git runs in the tool's group, so it goes with it.
  const bool git_ended = process_ends(git, std::chrono::seconds(10));
  EXPECT_TRUE(git_ended);
  // The git is killed here if it survived, so no hung git outlives the test.
  if (!git_ended) ::kill(git, SIGKILL);
  EXPECT_EQ(slugs().size(), 1u);  // the abandoned project was never registered
}

TEST_F(ProjectLifecycleE2E, ADirectoryAndARepositoryAreTakenOverWithoutTheTokenShowing) {
  // The token reaches the backend only through its environment.
  start({{"GITHUB_TOKEN", kE2eToken}});
  const fs::path legacy = remote_.home() / "legacy";
  write_text(legacy / "package.json", "{\"name\":\"legacy\"}\n");
  auto local = call("POST", "/projects:takeover", Json{{"path", legacy.string()}, {"name", "Legacy"}});
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(Json::parse(local.body)["project"]["local_path"], legacy.string());

  const fs::path clone = remote_.home() / "private";
  // A repo address together with a path makes the takeover clone first. The clone must contain the
  // README, and the response must not contain the token.
  auto cloned = call("POST", "/projects:takeover", Json{{"repo", GitRemote::kPrivate}, {"path", clone.string()}, {"name", "Private"}});
  ASSERT_EQ(cloned.status, 200) << cloned.body;
  EXPECT_TRUE(fs::exists(clone / "README.md"));
  EXPECT_EQ(cloned.body.find(kE2eToken), std::string::npos);

  // Both the pre-flight and the tool's clone carried the token in git's environment only.
  auto calls = remote_.calls();
  // There must be exactly two recorded git calls: the ls-remote pre-flight, then the clone.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"ls-remote", "--heads", GitRemote::kPrivate}));
  EXPECT_EQ(calls[1].argv[0], "clone");
  for (const auto& c : calls) {
    // GIT_CONFIG_VALUE_0 must be set in each call's environment; it is git's way to receive
    // configuration without arguments or a URL.
    EXPECT_NE(std::find(c.env_names.begin(), c.env_names.end(), "GIT_CONFIG_VALUE_0"), c.env_names.end());
  }
  EXPECT_EQ(remote_.log_text().find(kE2eToken), std::string::npos);
  std::ifstream config(clone / ".git" / "config");
  const std::string config_text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  // The clone's remote keeps the plain address, without the token.
  EXPECT_NE(config_text.find("url = " + std::string(GitRemote::kPrivate)), std::string::npos) << config_text;
  EXPECT_EQ(config_text.find(kE2eToken), std::string::npos);

  // A repository GitHub refuses is answered before the tool runs.
  remote_.refuse();
  auto refused = call("POST", "/projects:takeover", Json{{"repo", GitRemote::kPrivate}, {"path", (remote_.home() / "other").string()}, {"name", "Other"}});
  ASSERT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["detail"]["code"], "clone_auth_failed");
  EXPECT_EQ(refused.body.find(kE2eToken), std::string::npos);
  // Only one more call was made, the pre-flight, so no clone ran and no directory was created.
  EXPECT_EQ(remote_.calls().size(), 3u);
  EXPECT_FALSE(fs::exists(remote_.home() / "other"));

  // A failure of the tool keeps its code and hint.
  auto missing = call("POST", "/projects:takeover", Json{{"path", (remote_.home() / "nowhere").string()}, {"name", "Nowhere"}});
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(Json::parse(missing.body)["detail"]["code"], "path_not_found");
  // Two projects remain registered, Legacy and Private.
  EXPECT_EQ(slugs().size(), 2u);
}

}  // namespace
}  // namespace corvantis::testing
