// The connections surface and project integration settings through the real backend and the embedded
// stand-in tool: the credential and integration views over the tool's secret store and
// ~/.corvantis/env, a project's tracker and source-hosting bindings set, read and cleared, and a catalog
// secret stored in one run reaching the environment of the next.
#include <gtest/gtest.h>

#include <filesystem>

#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "fakes/backend_process.h"
#include "fakes/server_harness.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Fixture for the tests below. Each test calls start() itself, so the third test can run the
// backend twice over the same home_ directory.
class ConnectionsE2E : public ::testing::Test {
 protected:
  // A backend whose home is `home_`, so a second run finds what the first one stored.
  void start() {
    // HOME points the backend at home_, so the secret store and ~/.corvantis/env it reads are the
    // ones this test writes.
    backend_ = std::make_unique<BackendProcess>(EnvMap{{"HOME", home_.path().string()}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(backend_->start()) << backend_->stderr_text();
  }
  // Returns the response whatever its status. A JSON body is serialised with dump() and labelled
  // application/json; no body sends an empty string with no content type. The timeout is 60
  // seconds.
  ClientResponse call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    HeaderList headers;
    if (body) headers.push_back({"Content-Type", "application/json"});
    return send_request(method, backend_->url(path), headers, body ? body->dump() : "", std::chrono::seconds(60));
  }
  // Wraps call() for requests expected to succeed. A non-200 status is recorded as a failure
  // naming the method and path, but the body is still parsed and returned. Every body is appended
  // to bodies_ so later checks can search all answers for a secret value.
  Json ok(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    auto response = call(method, path, body);
    EXPECT_EQ(response.status, 200) << method << " " << path << ": " << response.body;
    bodies_ += response.body;
    return Json::parse(response.body);
  }

  TempDir home_;
  std::unique_ptr<BackendProcess> backend_;
  std::string bodies_;  // every answer so far, to prove no secret value was ever sent
};

TEST_F(ConnectionsE2E, TheViewsShowStoredNamesFromTheStoreAndTheEnvironmentFile) {
  start();
  const std::string token = "ghp_e2eConnectionsVALUE9";
  ok("POST", "/api/orchestrator/secrets", Json{{"name", "GITHUB_TOKEN"}, {"value", token}});
  // The env file is written after the backend started, so the credentials view must reflect the
  // file at request time, not only at start-up.
  write_text(home_.path() / ".corvantis" / "env", "# keys the keyring refused\nOPENAI_API_KEY=\"sk-file\"\nEMPTY_ONE=''\n");

  const Json credentials = ok("GET", "/api/connections/credentials");
  // Exactly these two names are expected. EMPTY_ONE, whose value in the file is empty, is not
  // among them.
  EXPECT_EQ(credentials["stored_names"], Json::array({"GITHUB_TOKEN", "OPENAI_API_KEY"}));
  std::vector<std::string> order;
  // Each row becomes its name plus "+" if stored or "-" if not, e.g. "GITHUB_TOKEN+". One
  // comparison then checks names, order and stored flags together.
  for (const Json& row : credentials["credentials"]) order.push_back(row["name"].get<std::string>() + (row["stored"] == true ? "+" : "-"));
  // The expected list is not alphabetical (AZURE_OPENAI_ENDPOINT comes last), so this pins the
  // order the backend returns.
  EXPECT_EQ(order, (std::vector<std::string>{"ANTHROPIC_API_KEY-", "AZURE_DEVOPS_PAT-", "AZURE_OPENAI_API_KEY-", "GITHUB_TOKEN+",
                                             "OPENAI_API_KEY+", "AZURE_OPENAI_ENDPOINT-"}));

  const Json integrations = ok("GET", "/api/connections/integrations");
  std::vector<std::string> connected;
  for (const Json& row : integrations["integrations"]) {
    // No row may carry the id "none", even though the /vcs view answers "none" when nothing is
    // bound.
    EXPECT_NE(row["id"], "none");
    if (row["connected"] == true) connected.push_back(row["id"]);
  }
  // With GITHUB_TOKEN and OPENAI_API_KEY stored, exactly these two count as connected, in this
  // order, out of the eight rows.
  EXPECT_EQ(connected, (std::vector<std::string>{"github", "github-projects"}));
  EXPECT_EQ(integrations["integrations"].size(), 8u);

  // Deleting removes only the store's copy. OPENAI_API_KEY stays listed because it comes from the
  // env file.
  ok("DELETE", "/api/orchestrator/secrets/GITHUB_TOKEN");
  EXPECT_EQ(ok("GET", "/api/connections/credentials")["stored_names"], Json::array({"OPENAI_API_KEY"}));
  // bodies_ holds every response read through ok(), so these searches prove no call ever returned
  // the stored token or the file's value. The token is also sought in the backend's stdout.
  EXPECT_EQ(bodies_.find(token), std::string::npos);
  EXPECT_EQ(bodies_.find("sk-file"), std::string::npos);
  EXPECT_EQ(backend_->stdout_text().find(token), std::string::npos);
  EXPECT_EQ(backend_->stop(), 0);
}

TEST_F(ConnectionsE2E, AProjectsTrackerAndSourceHostingAreSetReadAndCleared) {
  start();
  const fs::path root = home_.path() / "shop";
  // The slug is taken from the answer rather than assumed, and every project path below is built
  // from it.
  auto created = ok("POST", "/api/orchestrator/projects", Json{{"path", root.string()}, {"name", "Shop"}, {"git_init", false}});
  const std::string base = "/api/orchestrator/projects/" + created["slug"].get<std::string>();

  // A new project has no tracker, so provider is JSON null here, unlike the /vcs view, which
  // answers "none".
  EXPECT_EQ(ok("GET", base + "/tracker")["provider"], nullptr);
  EXPECT_EQ(ok("GET", "/api/orchestrator/providers/tracker")["providers"].size(), 5u);
  // The config has org but lacks project, so the binding is refused with 400 and a detail naming
  // only project.
  auto refused = call("PUT", base + "/tracker", Json{{"provider", "azure-devops"}, {"config", {{"org", "acme"}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["detail"], "missing required tracker config fields: project");

  const Json boards{{"org", "acme"}, {"project", "Shop"}, {"process", "scrum"}};
  // The provider is sent padded with spaces and comes back trimmed. The answer also names the
  // secret the binding needs.
  Json stored = ok("PUT", base + "/tracker", Json{{"provider", " azure-devops "}, {"config", boards}});
  EXPECT_EQ(stored["provider"], "azure-devops");
  EXPECT_EQ(stored["required_secrets"], Json::array({"AZURE_DEVOPS_PAT"}));
  Json view = ok("GET", base + "/tracker");
  EXPECT_EQ(view["provider"], "azure-devops");
  // The config reads back exactly as sent, including process, which the refused call showed is not
  // required.
  EXPECT_EQ(view["config"], boards);
  EXPECT_EQ(view["descriptor"]["display_name"], "Azure DevOps Boards");
  EXPECT_EQ(ok("DELETE", base + "/tracker")["provider"], nullptr);
  EXPECT_EQ(ok("GET", base + "/tracker")["descriptor"], nullptr);

  const Json github{{"owner", "acme"}, {"repo", "shop"}};
  // The binding is written as a sidecar file under the project's _bmad-output directory. That file
  // is compared as parsed JSON, so its formatting does not matter.
  ok("PUT", base + "/vcs", Json{{"provider", "github"}, {"config", github}});
  const fs::path sidecar = root / "_bmad-output" / "vcs.json";
  EXPECT_EQ(Json::parse(core::read_file(sidecar)), (Json{{"provider", "github"}, {"config", github}}));
  view = ok("GET", base + "/vcs");
  EXPECT_EQ(view["provider"], "github");
  EXPECT_EQ(view["config"], github);
  EXPECT_EQ(view["required_secrets"], Json::array({"GITHUB_TOKEN"}));
  // Clearing leaves the sidecar file in place, yet the next read answers provider "none" rather
  // than null.
  EXPECT_EQ(ok("DELETE", base + "/vcs")["provider"], nullptr);
  EXPECT_TRUE(fs::exists(sidecar));
  EXPECT_EQ(ok("GET", base + "/vcs")["provider"], "none");

  EXPECT_EQ(call("GET", "/api/orchestrator/projects/ghost/vcs").status, 404);
  EXPECT_EQ(backend_->stop(), 0);
}

// Uses one home_ for two runs. The first stores LINEAR_API_KEY; the second must load it at
// start-up and pass it to a command it runs.
TEST_F(ConnectionsE2E, ACatalogSecretStoredInOneRunIsInTheNextRunsEnvironment) {
  // The marker is computed, so the command's own echo in the output can never pass for it.
  const std::string check = "[ \"$LINEAR_API_KEY\" = 'lin_api_e2e' ] && echo LINEAR-$((40 + 2))";
  start();
  ok("POST", "/api/orchestrator/secrets", Json{{"name", "LINEAR_API_KEY"}, {"value", "lin_api_e2e"}});
  EXPECT_EQ(backend_->stop(), 0);

  start();
  // The hydrate line proves the second run loaded the key during start-up, before any request was
  // made.
  EXPECT_TRUE(backend_->wait_for_stdout("[hydrate] loaded from keyring: LINEAR_API_KEY\n")) << backend_->stdout_text();
  EXPECT_EQ(ok("GET", "/api/connections/credentials")["stored_names"], Json::array({"LINEAR_API_KEY"}));
  // A command the backend runs sees the key.
  const Json ran = ok("POST", "/api/execute", Json{{"command", check}, {"cwd", home_.path().string()}, {"timeout", 30}});
  // The echoed command holds LINEAR-$((40 + 2)), never LINEAR-42. Only the shell's arithmetic, run
  // after the comparison succeeds, produces the marker.
  EXPECT_NE(ran["output"].get<std::string>().find("LINEAR-42"), std::string::npos) << ran.dump();
  EXPECT_EQ(backend_->stop(), 0);
}

}  // namespace
}  // namespace corvantis::testing
