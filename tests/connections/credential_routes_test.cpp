// The credential and integration views through a real server and HTTP client, with the real framework
// adapter over a recording tool (for the keyring's answers and failures) or over the stand-in tool with
// its file secret store, and a real ~/.corvantis/env under a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "core/scoped_env.h"
#include "corvantis/connections/routes.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/framework/bmad_invocation.h"
#include "corvantis/framework/framework_error.h"
#include "fakes/framework_recording_tool.h"
#include "fakes/server_harness.h"

namespace corvantis::connections {
namespace {

namespace fs = std::filesystem;
using core::Json;

// An adapter whose secret store fails with a given code; nothing else of it is used here.
class FailingSecretStore final : public framework::FrameworkAdapter {
 public:
  // secrets_list throws a FrameworkError carrying this code, which lets a test choose the status
  // that the routes answer with.
  explicit FailingSecretStore(int code) : code_(code) {}
  std::vector<std::string> secrets_list() override { throw framework::FrameworkError("secret store unavailable", code_); }

  // Every member except secrets_list throws std::logic_error through unused, so any other call
  // turns into an error instead of passing quietly.
  std::string name() const override { return "failing"; }
  std::vector<framework::Project> list_projects(const framework::ProjectFilter&) override { unused(); }
  std::optional<framework::Project> get_project(const std::string&) override { unused(); }
  Json get_project_status(const std::string&) override { unused(); }
  framework::Project create_project(const framework::CreateProjectOptions&) override { unused(); }
  void create_project_stream(const framework::CreateProjectOptions&, const framework::CreateStreamSink&,
                             std::stop_token) override { unused(); }
  Json takeover_project(const framework::TakeoverOptions&) override { unused(); }
  Json classify_project(const std::string&) override { unused(); }
  framework::ProvisionResult provision(const std::string&, const std::optional<std::string>&) override { unused(); }
  std::vector<framework::DoctorFinding> doctor(const std::string&) override { unused(); }
  Json upgrade(const std::string&, const std::optional<std::string>&) override { unused(); }
  Json deploy(const std::string&, const framework::DeployOptions&) override { unused(); }
  std::string project_root(const std::string&) override { unused(); }
  std::string artifact_dir(const std::string&) override { unused(); }
  std::string agents_dir(const std::string&) override { unused(); }
  std::vector<framework::PhaseDescriptor> list_phases() override { unused(); }
  std::string phase_artifact_path(const std::string&, const std::string&) override { unused(); }
  Json set_phase_status(const std::string&, const std::string&, const framework::PhaseStatusUpdate&) override { unused(); }
  Json record_approval(const std::string&, const std::string&, const framework::ApprovalRequest&) override { unused(); }
  std::vector<framework::Preset> list_presets() override { unused(); }
  std::vector<framework::MCP> list_mcps() override { unused(); }
  std::vector<Json> list_gates(const std::string&) override { unused(); }
  std::vector<Json> list_artifacts(const std::string&) override { unused(); }
  Json read_artifact(const std::string&, const std::string&) override { unused(); }
  void mcp_add(const std::string&, const std::string&) override { unused(); }
  void mcp_remove(const std::string&, const std::string&) override { unused(); }
  void secrets_set(const std::string&, const std::string&) override { unused(); }
  void secrets_delete(const std::string&) override { unused(); }
  std::vector<std::string> secrets_export_lines() override { unused(); }
  Json set_tracker(const std::string&, const std::optional<std::string>&, const std::optional<Json>&) override { unused(); }
  Json get_tracker_config(const std::string&) override { unused(); }
  Json set_vcs(const std::string&, const std::optional<std::string>&, const std::optional<Json>&) override { unused(); }
  Json get_vcs_config(const std::string&) override { unused(); }
  Json delete_project(const std::string&, bool) override { unused(); }

 private:
  // [[noreturn]] lets each non-void override end in this call without a return statement.
  [[noreturn]] static void unused() { throw std::logic_error("not used by the credential views"); }
  int code_;
};

// Runs a server with the credential routes, whose framework adapter can be swapped between
// requests. HOME points at a temporary directory, so ~/.corvantis/env is written and read there.
class CredentialRoutesTest : public ::testing::Test {
 protected:
  CredentialRoutesTest() {
    env_.set("HOME", home_.path().string());
    // USERPROFILE is cleared so that only HOME decides where the env file is looked up.
    env_.unset("USERPROFILE");
    env_.unset("BMAD_SECRETS_PROVIDER");
    env_.unset("DBUS_SESSION_BUS_ADDRESS");  // the stand-in keeps its secrets in a file, never a real keyring
    // The keyring starts out with no names until a test calls keyring again.
    keyring({});
    ConnectionsDeps deps;
    // The routes fetch the adapter through this callback, and the lock lets use_adapter replace it
    // while the server thread is reading it.
    deps.framework = [this] {
      std::lock_guard lock(mutex_);
      return adapter_;
    };
    register_credential_routes(router_, deps);
    // The server starts last, once the routes are registered on router_.
    server_ = std::make_unique<testing::RunningServer>(router_);
  }

  // What the recording tool answers to `secrets list`.
  void keyring(const Json& names) { tool_.reply_default({names.dump(), "", 0}); }
  // The env file is the second source of stored names, next to the keyring answer.
  void env_file(const std::string& text) { testing::write_text(home_.path() / ".corvantis" / "env", text); }
  void use_adapter(std::shared_ptr<framework::FrameworkAdapter> adapter) {
    std::lock_guard lock(mutex_);
    adapter_ = std::move(adapter);
  }
  void use_standin() {
    // The adapter runs the bmad executable from bin under the test binary directory's parent.
    use_adapter(std::make_shared<framework::BmadAdapter>(
        framework::BmadLocation{(framework::own_executable_dir().parent_path() / "bin" / "bmad").string(), std::nullopt}));
  }

  // Every GET made here must succeed. The body is kept in last_body_ so that tests can check that
  // no secret value leaked into it.
  Json get(const std::string& path) {
    auto response = testing::send_request("GET", server_->url(path));
    EXPECT_EQ(response.status, 200) << response.body;
    last_body_ = response.body;
    return Json::parse(response.body);
  }
  std::vector<std::string> stored_names() { return get("/credentials")["stored_names"]; }
  // "<id>:<connected>" per integration row, in answer order.
  std::vector<std::string> integration_order() {
    const Json answer = get("/integrations");
    std::vector<std::string> out;
    for (const Json& row : answer["integrations"])
      out.push_back(row["id"].get<std::string>() + (row["connected"] == true ? ":on" : ":off"));
    return out;
  }

  // Member order matters: tool_ is built before adapter_, which uses its path, and server_ is
  // destroyed before the router and adapter it serves.
  testing::ScopedEnv env_;
  testing::TempDir home_;
  testing::RecordingTool tool_;
  std::shared_ptr<framework::FrameworkAdapter> adapter_ =
      std::make_shared<framework::BmadAdapter>(framework::BmadLocation{tool_.path(), std::nullopt});
  std::mutex mutex_;
  http::Router router_;
  std::unique_ptr<testing::RunningServer> server_;
  std::string last_body_;
};

TEST_F(CredentialRoutesTest, WithNothingStoredTheSixRowsStartWithTheRequiredOnes) {
  const Json answer = get("/credentials");
  EXPECT_EQ(answer["stored_names"], Json::array());
  std::vector<std::string> names;
  for (const Json& row : answer["credentials"]) names.push_back(row["name"]);
  // With nothing stored, the rows are the required secrets by name, then the optional
  // AZURE_OPENAI_ENDPOINT. Secrets used only by stub entries, such as JIRA_API_TOKEN and
  // GITLAB_TOKEN, get no row.
  EXPECT_EQ(names, (std::vector<std::string>{"ANTHROPIC_API_KEY", "AZURE_DEVOPS_PAT", "AZURE_OPENAI_API_KEY", "GITHUB_TOKEN",
                                             "OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT"}));
  // Shared secrets take label and hint from the tracker entry and name every provider using them.
  EXPECT_EQ(answer["credentials"][1],
            Json::parse(R"({"name": "AZURE_DEVOPS_PAT", "label": "Personal Access Token", "kind": "password",
              "required": true, "scopes_hint": "Work Items: Read & Write, Iterations: Read", "stored": false,
              "providers": [{"kind": "tracker", "id": "azure-devops", "display_name": "Azure DevOps Boards"},
                            {"kind": "vcs", "id": "azure-repos", "display_name": "Azure Repos"}]})"));
  EXPECT_EQ(answer["credentials"][3]["scopes_hint"], "repo, project (classic) or fine-grained Projects RW");
  EXPECT_EQ(answer["credentials"][3]["providers"],
            Json::parse(R"([{"kind": "tracker", "id": "github-projects", "display_name": "GitHub Projects"},
                            {"kind": "vcs", "id": "github", "display_name": "GitHub"}])"));
  EXPECT_EQ(answer["credentials"][5],
            Json::parse(R"({"name": "AZURE_OPENAI_ENDPOINT", "label": "Endpoint URL", "kind": "string", "required": false,
              "scopes_hint": "Optional here. If you'd rather keep the URL out of the project's git repo, leave it blank and set 'endpoint_secret_name' below.",
              "stored": false, "providers": [{"kind": "llm", "id": "azure-openai", "display_name": "Azure OpenAI"}]})"));
  // ANTHROPIC_API_KEY has no hint, so its scopes_hint is present but null.
  EXPECT_EQ(answer["credentials"][0]["scopes_hint"], nullptr);
}

TEST_F(CredentialRoutesTest, StoredRowsComeAfterTheMissingRequiredOnesAndStubOnlySecretsStayHidden) {
  // OPENAI_API_KEY is listed twice and JIRA_API_TOKEN comes from both sources. stored_names keeps
  // each name once, with the keyring names before the file names.
  keyring(Json::array({"OPENAI_API_KEY", "JIRA_API_TOKEN", "AZURE_OPENAI_ENDPOINT", "OPENAI_API_KEY"}));
  env_file("GITHUB_TOKEN=ghp_x\nJIRA_API_TOKEN=again\n");
  const Json answer = get("/credentials");
  EXPECT_EQ(answer["stored_names"], (Json::array({"OPENAI_API_KEY", "JIRA_API_TOKEN", "AZURE_OPENAI_ENDPOINT", "GITHUB_TOKEN"})));
  std::vector<std::string> names, stored;
  for (const Json& row : answer["credentials"]) {
    names.push_back(row["name"]);
    if (row["stored"] == true) stored.push_back(row["name"]);
  }
  // Missing required rows come first and stored rows after, each group ordered by name. The stored
  // JIRA_API_TOKEN still gets no row.
  EXPECT_EQ(names, (std::vector<std::string>{"ANTHROPIC_API_KEY", "AZURE_DEVOPS_PAT", "AZURE_OPENAI_API_KEY",
                                             "AZURE_OPENAI_ENDPOINT", "GITHUB_TOKEN", "OPENAI_API_KEY"}));
  EXPECT_EQ(stored, (std::vector<std::string>{"AZURE_OPENAI_ENDPOINT", "GITHUB_TOKEN", "OPENAI_API_KEY"}));
  // Only the file entry's name appears in the answer, never its value.
  EXPECT_EQ(last_body_.find("ghp_x"), std::string::npos);
}

TEST_F(CredentialRoutesTest, TheEnvironmentFileCountsOnlyNamesWithAValue) {
  struct Case {
    const char* text;
    std::vector<std::string> stored;
  };
  // A line counts when its name is non-empty and its trimmed value is neither blank nor quotes
  // around nothing, nested quotes included. Comments and lines without '=' are skipped. In the
  // multi-line case B has no value, C=x=y still names C, and the repeated A is listed once.
  const Case cases[] = {
      {"OPENAI_API_KEY=sk-1\n", {"OPENAI_API_KEY"}},
      {"  OPENAI_API_KEY = \"sk-1\"  \r\n", {"OPENAI_API_KEY"}},
      {"OPENAI_API_KEY='sk-1'", {"OPENAI_API_KEY"}},
      {"OPENAI_API_KEY=\n", {}},
      {"OPENAI_API_KEY=   \n", {}},
      {"OPENAI_API_KEY=\"\"\n", {}},
      {"OPENAI_API_KEY=''\n", {}},
      {"OPENAI_API_KEY=\"''\"\n", {}},
      {"# OPENAI_API_KEY=sk-1\n", {}},
      {"   #OPENAI_API_KEY=sk-1\n", {}},
      {"OPENAI_API_KEY\n", {}},
      {"=sk-1\n", {}},
      {"\n\nA=1\nB=\nC=x=y\nA=2\n", {"A", "C"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    env_file(c.text);
    EXPECT_EQ(stored_names(), c.stored);
  }
  // With the file gone, the answer is an empty list, not an error.
  fs::remove(home_.path() / ".corvantis" / "env");
  EXPECT_EQ(stored_names(), std::vector<std::string>{});
}

TEST_F(CredentialRoutesTest, AFileThatCannotBeReadGivesNoNamesAndNeverBlocks) {
  env_file("OPENAI_API_KEY=\xff\xfe\n");  // not UTF-8
  EXPECT_EQ(stored_names(), std::vector<std::string>{});

  // A FIFO in place of the file would block a read for ever.
  const fs::path path = home_.path() / ".corvantis" / "env";
  fs::remove(path);
  // mkfifo puts a named pipe at the env path, and the request must still come back with no names.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(stored_names(), std::vector<std::string>{});

  fs::remove(path);
  // A directory at that path also gives no names.
  fs::create_directory(path);
  EXPECT_EQ(stored_names(), std::vector<std::string>{});
}

TEST_F(CredentialRoutesTest, TheHomeIsHomeThenUserProfile) {
  testing::TempDir profile;
  testing::write_text(profile.path() / ".corvantis" / "env", "ANTHROPIC_API_KEY=from-profile\n");
  env_file("OPENAI_API_KEY=from-home\n");
  EXPECT_EQ(stored_names(), std::vector<std::string>{"OPENAI_API_KEY"});
  // A set USERPROFILE is ignored as long as HOME is non-empty.
  env_.set("USERPROFILE", profile.path().string());
  EXPECT_EQ(stored_names(), std::vector<std::string>{"OPENAI_API_KEY"});
  env_.set("HOME", "");  // empty counts as unset
  EXPECT_EQ(stored_names(), std::vector<std::string>{"ANTHROPIC_API_KEY"});
}

TEST_F(CredentialRoutesTest, AKeyringAnswerThatIsNotAListCountsAsEmpty) {
  env_file("GITHUB_TOKEN=x\n");
  // null, an object and a bare string are each something other than a JSON array, so only the env
  // file's name remains.
  for (const Json& answer : {Json(nullptr), Json::object({{"names", {"OPENAI_API_KEY"}}}), Json("OPENAI_API_KEY")}) {
    SCOPED_TRACE(answer.dump());
    keyring(answer);
    EXPECT_EQ(stored_names(), std::vector<std::string>{"GITHUB_TOKEN"});
  }
}

TEST_F(CredentialRoutesTest, AFailingSecretStoreAnswersItsCodeWhenItIsAnHttpStatus) {
  // Through the tool: an exit code is never an HTTP status, so it answers 500 with the tool's message.
  tool_.reply_default({"", "keyring locked", 2});
  for (const char* path : {"/credentials", "/integrations"}) {
    SCOPED_TRACE(path);
    auto response = testing::send_request("GET", server_->url(path));
    EXPECT_EQ(response.status, 500) << response.body;
    EXPECT_NE(Json::parse(response.body)["detail"].get<std::string>().find("keyring locked"), std::string::npos);
  }
  // An adapter whose error carries a status passes it on from 400 to 599.
  struct Case {
    int code;
    long status;
  };
  // Codes 400 through 599 become the status, while 2, 399 and 600 fall back to 500. Both routes
  // read the secret store and answer the same way.
  for (const Case c : {Case{2, 500}, Case{399, 500}, Case{400, 400}, Case{404, 404}, Case{599, 599}, Case{600, 500}}) {
    use_adapter(std::make_shared<FailingSecretStore>(c.code));
    for (const char* path : {"/credentials", "/integrations"}) {
      SCOPED_TRACE(std::string(path) + " code " + std::to_string(c.code));
      auto response = testing::send_request("GET", server_->url(path));
      EXPECT_EQ(response.status, c.status) << response.body;
      // detail carries the error's message.
      EXPECT_EQ(Json::parse(response.body)["detail"], "secret store unavailable");
    }
  }
}

TEST_F(CredentialRoutesTest, IntegrationsListConfigurableProvidersFirstAndNeverTheNoneChoices) {
  // Rows leave out the none choices and sort by stub flag first, then connected before not, then
  // by id.
  EXPECT_EQ(integration_order(),
            (std::vector<std::string>{"azure-devops:off", "azure-repos:off", "github:off", "github-projects:off",
                                      "bitbucket:off", "gitlab:off", "jira:off", "linear:off"}));
  const Json rows = get("/integrations")["integrations"];
  const Json& boards = rows[0];
  EXPECT_EQ(boards["kind"], "tracker");
  EXPECT_EQ(boards["display_name"], "Azure DevOps Boards");
  // Rows carry stub as false as well as true, unlike catalog entries, which have the key only when
  // it is true.
  EXPECT_EQ(boards["stub"], false);
  EXPECT_EQ(boards["required_secret_names"], Json::array({"AZURE_DEVOPS_PAT"}));
  EXPECT_EQ(boards["secrets"][0]["stored"], false);
  EXPECT_EQ(boards["secrets"][0]["scopes_hint"], "Work Items: Read & Write, Iterations: Read");
  // All five config fields of the catalog entry come through.
  EXPECT_EQ(boards["config_fields"].size(), 5u);
  EXPECT_EQ(rows[4]["stub"], true);
  EXPECT_EQ(rows[4]["kind"], "vcs");

  // One stored GitHub token connects both GitHub providers, which move ahead of the others.
  env_file("GITHUB_TOKEN=ghp_secretvalue\n");
  EXPECT_EQ(integration_order(),
            (std::vector<std::string>{"github:on", "github-projects:on", "azure-devops:off", "azure-repos:off",
                                      "bitbucket:off", "gitlab:off", "jira:off", "linear:off"}));
  EXPECT_EQ(last_body_.find("ghp_secretvalue"), std::string::npos);
}

TEST_F(CredentialRoutesTest, JiraConnectsOnlyWithBothSecretsAndStaysAmongTheStubs) {
  // One Jira secret alone leaves jira off, because both required names must be stored.
  keyring(Json::array({"JIRA_API_TOKEN"}));
  EXPECT_EQ(integration_order(),
            (std::vector<std::string>{"azure-devops:off", "azure-repos:off", "github:off", "github-projects:off",
                                      "bitbucket:off", "gitlab:off", "jira:off", "linear:off"}));
  env_file("JIRA_EMAIL=me@example.com\n");
  // With JIRA_EMAIL from the file, jira is connected and moves ahead of the other stubs, but it
  // stays behind every non-stub row.
  EXPECT_EQ(integration_order(),
            (std::vector<std::string>{"azure-devops:off", "azure-repos:off", "github:off", "github-projects:off",
                                      "jira:on", "bitbucket:off", "gitlab:off", "linear:off"}));
  const Json rows = get("/integrations")["integrations"];
  // rows[4] is now jira, and both its secrets show as stored, one from each source.
  EXPECT_EQ(rows[4]["secrets"][0]["stored"], true);
  EXPECT_EQ(rows[4]["secrets"][1]["stored"], true);
  EXPECT_EQ(rows[4]["required_secret_names"], Json::array({"JIRA_API_TOKEN", "JIRA_EMAIL"}));
}

TEST_F(CredentialRoutesTest, ASecretStoredThroughTheStandInShowsByNameOnly) {
  // Round trip through the bmad executable: the value goes into its secret store, and the routes
  // must report it by name alone.
  use_standin();
  const std::string value = "ghp_standinValue42";
  adapter_->secrets_set("GITHUB_TOKEN", value);
  env_.unset("GITHUB_TOKEN");  // secrets_set also exported it into this process

  const Json credentials = get("/credentials");
  EXPECT_EQ(last_body_.find(value), std::string::npos);
  EXPECT_EQ(credentials["stored_names"], Json::array({"GITHUB_TOKEN"}));
  for (const Json& row : credentials["credentials"])
    EXPECT_EQ(row["stored"], row["name"] == "GITHUB_TOKEN") << row["name"];
  EXPECT_EQ(integration_order()[0], "github:on");
  EXPECT_EQ(last_body_.find(value), std::string::npos);

  adapter_->secrets_delete("GITHUB_TOKEN");
  // After the delete, the keyring lists nothing and no env file was written, so no names remain.
  EXPECT_EQ(stored_names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvantis::connections
