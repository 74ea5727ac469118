// Project integration settings through a real server and HTTP client: the catalog endpoints, the
// checks a binding passes before anything is stored (with a recording tool showing what reached the
// framework), and whole round trips through the real adapter and the stand-in tool under a temporary
// home.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/scoped_env.h"
#include "corvantis/connections/catalog.h"
#include "corvantis/core/files.h"
#include "corvantis/core/trusted_hosts.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/framework/bmad_invocation.h"
#include "corvantis/orchestrator/routes.h"
#include "corvantis/vcs/registry.h"
#include "fakes/fake_github.h"
#include "fakes/framework_recording_tool.h"
#include "fakes/server_harness.h"

namespace corvantis::orchestrator {
namespace {

namespace fs = std::filesystem;
using core::Json;
using Argv = std::vector<std::string>;

// The valid ids exactly as the unknown-provider messages list them.
constexpr const char* kTrackerIds = "azure-devops, github-projects, jira, linear, none";
constexpr const char* kVcsIds = "azure-repos, github, gitlab, bitbucket, none";

// HOME points at a temporary directory and USERPROFILE, BMAD_SECRETS_PROVIDER and
// DBUS_SESSION_BUS_ADDRESS are cleared for the fixture's lifetime, so files resolved from the home
// land in the temporary one.
class IntegrationRoutesTest : public ::testing::Test {
 protected:
  IntegrationRoutesTest() {
    env_.set("HOME", home_.path().string());
    env_.unset("USERPROFILE");
    env_.unset("BMAD_SECRETS_PROVIDER");
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    // By default the tool succeeds with this object, which a successful PUT returns unchanged as
    // result.
    tool_.reply_default({R"({"ok": true, "stored": "by the tool"})", "", 0});
    OrchestratorDeps deps;
    // adapter_ is read under mutex_ because use_standin_project replaces it from the test thread
    // while requests may be running.
    deps.framework = [this] {
      std::lock_guard lock(mutex_);
      return adapter_;
    };
    register_integration_routes(router_, deps);
    server_ = std::make_unique<testing::RunningServer>(router_);
  }

  // Switches to the stand-in tool and creates a project "demo" in the temporary home; returns its root.
  fs::path use_standin_project() {
    // The adapter runs the bmad binary in the bin directory beside the test executable's
    // directory; once it is installed, the recording tool is no longer reached.
    auto standin = std::make_shared<framework::BmadAdapter>(
        framework::BmadLocation{(framework::own_executable_dir().parent_path() / "bin" / "bmad").string(), std::nullopt});
    framework::CreateProjectOptions options;
    options.path = (home_.path() / "demo").string();
    options.name = "demo";
    options.git_init = false;
    EXPECT_EQ(standin->create_project(options).slug, "demo");
    std::lock_guard lock(mutex_);
    adapter_ = standin;
    return options.path;
  }

  // Content-Type is sent only with a body, and each request waits at most 30 seconds.
  testing::ClientResponse call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    testing::HeaderList headers;
    if (body) headers.push_back({"Content-Type", "application/json"});
    return testing::send_request(method, server_->url(path), headers, body ? body->dump() : "", std::chrono::seconds(30));
  }
  // The 200 check is non-fatal, so the error body is still parsed and returned when it fails.
  Json ok(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    auto response = call(method, path, body);
    EXPECT_EQ(response.status, 200) << method << " " << path << ": " << response.body;
    return Json::parse(response.body);
  }
  std::vector<Argv> argvs() const {
    std::vector<Argv> out;
    for (const auto& c : tool_.calls()) out.push_back(c.argv);
    return out;
  }

  testing::ScopedEnv env_;
  testing::TempDir home_;
  testing::RecordingTool tool_;
  std::mutex mutex_;
  std::shared_ptr<framework::FrameworkAdapter> adapter_ =
      std::make_shared<framework::BmadAdapter>(framework::BmadLocation{tool_.path(), std::nullopt});
  http::Router router_;
  std::unique_ptr<testing::RunningServer> server_;
};

// The whole catalog equals connections::catalog(); kind lookup is case-sensitive ("Tracker" is
// refused) and accepts only tracker, vcs and llm.
TEST_F(IntegrationRoutesTest, TheCatalogIsServedWholeAndByKind) {
  EXPECT_EQ(ok("GET", "/providers"), connections::catalog());
  const Json llm = ok("GET", "/providers/llm");
  EXPECT_EQ(llm["kind"], "llm");
  ASSERT_EQ(llm["providers"].size(), 3u);
  EXPECT_EQ(llm["providers"][2]["id"], "azure-openai");
  EXPECT_EQ(ok("GET", "/providers/vcs")["providers"], Json(connections::list_providers("vcs")));
  for (const char* kind : {"ci", "Tracker", "none"}) {
    auto response = call("GET", std::string("/providers/") + kind);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(Json::parse(response.body)["detail"], std::string("unknown provider kind '") + kind + "' (expected tracker|vcs|llm)");
  }
  EXPECT_TRUE(tool_.calls().empty());
}

// Every case is refused before the tool runs; a required field counts as missing when absent,
// empty, whitespace-only, null, numeric zero, false or an empty array, and missing fields are
// joined with ", ".
TEST_F(IntegrationRoutesTest, ABindingIsCheckedAgainstTheCatalogBeforeAnythingIsStored) {
  const Json boards{{"org", "acme"}, {"project", "Shop"}};
  const Json projects{{"owner", "acme"}, {"project_number", 17}, {"repo", "acme/web"}};
  // Returns a copy of config with one key replaced.
  auto with = [](Json config, const char* key, Json value) {
    config[key] = std::move(value);
    return config;
  };
  struct Case {
    const char* kind;
    Json body;
    long status;
    Json detail;  // a string, or the 422 type of the first issue
  };
  // The provider is trimmed, so "   " is reported as ''; "github" exists only as a vcs id, so the
  // tracker kind refuses it; the last five cases are shape errors answered 422.
  const Case cases[] = {
      {"tracker", Json{{"provider", "jira-cloud"}}, 400, std::string("unknown tracker provider 'jira-cloud'; valid: ") + kTrackerIds},
      {"tracker", Json{{"provider", "   "}}, 400, std::string("unknown tracker provider ''; valid: ") + kTrackerIds},
      {"tracker", Json{{"provider", "github"}}, 400, std::string("unknown tracker provider 'github'; valid: ") + kTrackerIds},
      {"vcs", Json{{"provider", "svn"}}, 400, std::string("unknown vcs provider 'svn'; valid: ") + kVcsIds},
      {"tracker", Json{{"provider", "azure-devops"}}, 400, "missing required tracker config fields: org, project"},
      {"tracker", Json{{"provider", "azure-devops"}, {"config", {{"org", "acme"}}}}, 400,
       "missing required tracker config fields: project"},
      {"tracker", Json{{"provider", "azure-devops"}, {"config", with(boards, "org", "")}}, 400,
       "missing required tracker config fields: org"},
      {"tracker", Json{{"provider", "azure-devops"}, {"config", with(boards, "org", "  ")}}, 400,
       "missing required tracker config fields: org"},
      {"tracker", Json{{"provider", "azure-devops"}, {"config", with(boards, "project", nullptr)}}, 400,
       "missing required tracker config fields: project"},
      {"tracker", Json{{"provider", "github-projects"}, {"config", with(projects, "project_number", 0)}}, 400,
       "missing required tracker config fields: project_number"},
      {"tracker", Json{{"provider", "github-projects"}, {"config", with(projects, "project_number", 0.0)}}, 400,
       "missing required tracker config fields: project_number"},
      {"tracker", Json{{"provider", "github-projects"}, {"config", with(projects, "project_number", false)}}, 400,
       "missing required tracker config fields: project_number"},
      {"tracker", Json{{"provider", "github-projects"}, {"config", with(projects, "repo", Json::array())}}, 400,
       "missing required tracker config fields: repo"},
      {"tracker", Json{{"provider", "github-projects"}, {"config", Json{{"repo", "a/b"}}}}, 400,
       "missing required tracker config fields: owner, project_number"},
      {"vcs", Json{{"provider", "github"}, {"config", {{"owner", "acme"}}}}, 400, "missing required vcs config fields: repo"},
      // A default shown by the form is not a value.
      {"vcs", Json{{"provider", "gitlab"}, {"config", {{"project_path", "g/r"}}}}, 400,
       "missing required vcs config fields: base_url"},
      {"tracker", Json::object(), 422, "missing"},
      {"tracker", Json{{"provider", nullptr}}, 422, "string_type"},
      {"vcs", Json{{"provider", 3}}, 422, "string_type"},
      {"vcs", Json{{"provider", "none"}, {"config", "owner=acme"}}, 422, "dict_type"},
      {"tracker", Json{{"provider", "none"}, {"config", Json::array({1})}}, 422, "dict_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.body.dump());
    auto response = call("PUT", std::string("/projects/demo/") + c.kind, c.body);
    ASSERT_EQ(response.status, c.status) << response.body;
    // A 422 detail is an array of issues, matched on the first one's type; any other detail is a
    // string.
    const Json detail = Json::parse(response.body)["detail"];
    if (c.status == 422)
      EXPECT_EQ(detail[0]["type"], c.detail);
    else
      EXPECT_EQ(detail, c.detail);
  }
  // A JSON text sent as text/plain is answered 422, not parsed as JSON.
  auto not_json = testing::send_request("PUT", server_->url("/projects/demo/tracker"), {{"Content-Type", "text/plain"}},
                                        R"({"provider": "none"})");
  EXPECT_EQ(not_json.status, 422);
  EXPECT_TRUE(tool_.calls().empty());
}

TEST_F(IntegrationRoutesTest, AStoredBindingReachesTheToolWithItsConfigurationOrWithout) {
  const Json boards{{"org", "acme"}, {"project", "Shop"}, {"area_path", "Shop\\Web"}};
  // The provider is trimmed, the notes key is dropped, and the config goes to the tool as one
  // --config argument built by core::dump_json; the answer adds required_secrets from the catalog
  // and the tool's output as result.
  Json answer = ok("PUT", "/projects/demo/tracker", Json{{"provider", " azure-devops "}, {"config", boards}, {"notes", "ignored"}});
  EXPECT_EQ(answer, (Json{{"ok", true},
                          {"slug", "demo"},
                          {"provider", "azure-devops"},
                          {"config", boards},
                          {"required_secrets", {"AZURE_DEVOPS_PAT"}},
                          {"result", {{"ok", true}, {"stored", "by the tool"}}}}));
  EXPECT_EQ(argvs(), (std::vector<Argv>{{"tracker", "set", "demo", "azure-devops", "--config", core::dump_json(boards), "--json"}}));

  // No configuration, an empty one and an explicit null all store the provider alone.
  for (const Json& body : {Json{{"provider", "none"}}, Json{{"provider", "none"}, {"config", Json::object()}},
                           Json{{"provider", "none"}, {"config", nullptr}}}) {
    SCOPED_TRACE(body.dump());
    tool_.reset();
    answer = ok("PUT", "/projects/demo/tracker", body);
    EXPECT_EQ(answer["config"], Json::object());
    EXPECT_EQ(answer["required_secrets"], Json::array());
    EXPECT_EQ(argvs(), (std::vector<Argv>{{"tracker", "set", "demo", "none", "--json"}}));
  }

  // A source-hosting binding without configuration leaves the sidecar alone: no look-up of the root.
  tool_.reset();
  answer = ok("PUT", "/projects/demo/vcs", Json{{"provider", "bitbucket"}, {"config", {{"workspace", "w"}, {"repo_slug", "r"}}}});
  // Bitbucket needs two secrets, listed in this order.
  EXPECT_EQ(answer["required_secrets"], Json::array({"BITBUCKET_USERNAME", "BITBUCKET_APP_PASSWORD"}));
  tool_.reset();
  ok("PUT", "/projects/demo/vcs", Json{{"provider", "none"}, {"config", Json::object()}});
  EXPECT_EQ(argvs(), (std::vector<Argv>{{"vcs", "set", "demo", "none", "--json"}}));

  // DELETE on either kind runs set with provider none and answers provider null.
  for (const char* kind : {"tracker", "vcs"}) {
    tool_.reset();
    EXPECT_EQ(ok("DELETE", std::string("/projects/demo/") + kind), (Json{{"ok", true}, {"slug", "demo"}, {"provider", nullptr}}));
    EXPECT_EQ(argvs(), (std::vector<Argv>{{kind, "set", "demo", "none", "--json"}}));
  }
}

// Reads map a tool failure to 404 whatever the exit code; writes map it to 500, including a zero
// exit whose output carries an error field, and detail includes the stderr or error text.
TEST_F(IntegrationRoutesTest, ToolFailuresAnswerNotFoundOnReadAndTheStandardStatusOnWrite) {
  struct Case {
    testing::RecordingTool::Reply reply;
    const char* method;
    const char* path;
    long status;
    const char* detail_part;
  };
  const Json body{{"provider", "linear"}, {"config", {{"team_key", "ENG"}}}};
  const Case cases[] = {
      {{"", "no project 'demo'", 1}, "GET", "/projects/demo/tracker", 404, "no project 'demo'"},
      {{"", "no project 'demo'", 2}, "GET", "/projects/demo/vcs", 404, "no project 'demo'"},
      {{"", "registry locked", 1}, "PUT", "/projects/demo/tracker", 500, "registry locked"},
      {{R"({"error": "provider refused"})", "", 0}, "PUT", "/projects/demo/tracker", 500, "provider refused"},
      {{R"({"error": "provider refused"})", "", 0}, "DELETE", "/projects/demo/vcs", 500, "provider refused"},
      {{"", "registry locked", 3}, "DELETE", "/projects/demo/tracker", 500, "registry locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    tool_.reply_default(c.reply);
    // Only PUT sends the body; GET and DELETE send none.
    auto response = call(c.method, c.path, std::string(c.method) == "PUT" ? std::optional<Json>(body) : std::nullopt);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_NE(Json::parse(response.body)["detail"].get<std::string>().find(c.detail_part), std::string::npos) << response.body;
  }
}

// Reading back: an empty, null or absent provider, or a non-object tool answer, reads as null; an
// id the catalog lacks passes through with no descriptor; required_secrets comes from the
// descriptor, otherwise empty.
TEST_F(IntegrationRoutesTest, ABindingReadsBackWithItsDescriptorAndAnEmptyProviderReadsAsNone) {
  struct Case {
    const char* tool_answer;
    Json provider;
    bool descriptor;
    Json required;
  };
  const Case cases[] = {
      {R"({"provider": "github-projects", "config": {"owner": "acme"}})", "github-projects", true, Json::array({"GITHUB_TOKEN"})},
      {R"({"provider": "", "config": null})", nullptr, false, Json::array()},
      {R"({"provider": null})", nullptr, false, Json::array()},
      {R"({"provider": "asana", "config": {"x": 1}})", "asana", false, Json::array()},
      {"[]", nullptr, false, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool_answer);
    tool_.reply_default({c.tool_answer, "", 0});
    const Json view = ok("GET", "/projects/demo/tracker");
    EXPECT_EQ(view["slug"], "demo");
    EXPECT_EQ(view["provider"], c.provider);
    EXPECT_EQ(view["descriptor"].is_object(), c.descriptor);
    EXPECT_EQ(view["required_secrets"], c.required);
  }
}

TEST_F(IntegrationRoutesTest, TrackerSettingsAreSetReadAndClearedThroughTheStandIn) {
  use_standin_project();
  // A freshly created project reads back with every binding field null.
  EXPECT_EQ(ok("GET", "/projects/demo/tracker"), (Json{{"slug", "demo"},
                                                       {"provider", nullptr},
                                                       {"config", nullptr},
                                                       {"descriptor", nullptr},
                                                       {"required_secrets", Json::array()}}));
  // The non-ASCII status_field value must round-trip unchanged through the tool and back.
  const Json config{{"owner", "acme"}, {"project_number", 17}, {"repo", "acme/web"}, {"status_field", "État"}};
  ok("PUT", "/projects/demo/tracker", Json{{"provider", "github-projects"}, {"config", config}});
  EXPECT_EQ(ok("GET", "/projects/demo/tracker"),
            (Json{{"slug", "demo"},
                  {"provider", "github-projects"},
                  {"config", config},
                  {"descriptor", *connections::find_provider("tracker", "github-projects")},
                  {"required_secrets", {"GITHUB_TOKEN"}}}));

  // Both DELETE and a later PUT of "none" without config leave the tracker reading as null.
  EXPECT_EQ(ok("DELETE", "/projects/demo/tracker")["provider"], nullptr);
  EXPECT_EQ(ok("GET", "/projects/demo/tracker")["provider"], nullptr);
  // "none" with no configuration stores the null tracker too.
  ok("PUT", "/projects/demo/tracker", Json{{"provider", "linear"}, {"config", {{"team_key", "ENG"}}}});
  ok("PUT", "/projects/demo/tracker", Json{{"provider", "none"}});
  EXPECT_EQ(ok("GET", "/projects/demo/tracker")["provider"], nullptr);

  // For an unknown project a read answers 404 naming it, while a write answers 500.
  auto unknown = call("GET", "/projects/ghost/tracker");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(Json::parse(unknown.body)["detail"].get<std::string>().find("ghost"), std::string::npos);
  EXPECT_EQ(call("PUT", "/projects/ghost/tracker", Json{{"provider", "none"}}).status, 500);
}

TEST_F(IntegrationRoutesTest, VcsSettingsKeepTheSidecarAndAClearedBindingStaysCleared) {
  const fs::path root = use_standin_project();
  const fs::path sidecar = root / "_bmad-output" / "vcs.json";
  const Json config{{"owner", "acme"}, {"repo", "web"}, {"default_base", "trunk"}};
  ok("PUT", "/projects/demo/vcs", Json{{"provider", "github"}, {"config", config}});
  // The route writes the sidecar in indented form with a trailing newline, compared byte for byte.
  EXPECT_EQ(core::read_file(sidecar), core::dump_json(Json{{"provider", "github"}, {"config", config}}, core::JsonStyle::Indented, true) + "\n");
  EXPECT_EQ(ok("GET", "/projects/demo/vcs"), (Json{{"slug", "demo"},
                                                   {"provider", "github"},
                                                   {"config", config},
                                                   {"descriptor", *connections::find_provider("vcs", "github")},
                                                   {"required_secrets", {"GITHUB_TOKEN"}}}));

  EXPECT_EQ(ok("DELETE", "/projects/demo/vcs"), (Json{{"ok", true}, {"slug", "demo"}, {"provider", nullptr}}));
  // DELETE leaves the sidecar file in place.
  EXPECT_TRUE(fs::exists(sidecar));
  // The sidecar still names GitHub, but the cleared binding wins over it.
  const Json cleared = ok("GET", "/projects/demo/vcs");
  // Unlike the tracker, a cleared vcs binding reads back as "none", not null.
  EXPECT_EQ(cleared["provider"], "none");
  EXPECT_EQ(cleared["required_secrets"], Json::array());
}

// vcs.json travels with the repository: an API address only it names gets no token until the user
// saves the binding with that address on this machine.
TEST_F(IntegrationRoutesTest, AnApiAddressOnlyTheProjectFileNamesGetsTheTokenOnlyAfterItIsSavedHere) {
  // The fake serves acme/web; a token is set and CORVANTIS_GITHUB_API_URL is cleared, so only
  // api_base_url names the address.
  testing::FakeGitHub github;
  github.add_repository("acme/web");
  env_.set("GITHUB_TOKEN", "ghp_fake_token");
  env_.unset("CORVANTIS_GITHUB_API_URL");
  const fs::path root = use_standin_project();
  const Json config{{"owner", "acme"}, {"repo", "web"}, {"api_base_url", github.base_url()}};
  // Written straight to the sidecar, not through the route, so the address is not confirmed on
  // this machine.
  core::atomic_write(root / "_bmad-output" / "vcs.json", Json{{"provider", "github"}, {"config", config}}.dump());
  // Resolves demo's vcs binding through the same adapter the server uses.
  vcs::VcsRegistry registry([this] {
    std::lock_guard lock(mutex_);
    return adapter_;
  });

  // Health is refused, the reason quotes the address, and no request reaches the fake server.
  const Json refused = registry.get_vcs("demo")->health();
  EXPECT_EQ(refused["available"], false) << refused.dump();
  EXPECT_NE(refused.value("reason", "").find("'" + github.base_url() + "'"), std::string::npos) << refused.dump();
  EXPECT_EQ(github.counters().requests, 0);

  // A plain-http address that is not loopback is refused with 400, and the trusted hosts file is
  // never created.
  auto plain = call("PUT", "/projects/demo/vcs",
                    Json{{"provider", "github"}, {"config", {{"owner", "acme"}, {"repo", "web"}, {"api_base", "http://ghe.example.com"}}}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(Json::parse(plain.body)["detail"],
            "api_base_url: the address 'http://ghe.example.com' must be https (plain http only on a loopback address)");
  EXPECT_FALSE(fs::exists(core::trusted_hosts_file()));

  // Saving through the route confirms the host; health then succeeds and requests reach the fake
  // server.
  ok("PUT", "/projects/demo/vcs", Json{{"provider", "github"}, {"config", config}});
  EXPECT_TRUE(core::host_confirmed(github.base_url()));
  const Json used = registry.get_vcs("demo")->health();
  EXPECT_EQ(used["available"], true) << used.dump();
  EXPECT_GT(github.counters().requests, 0);
}

}  // namespace
}  // namespace corvantis::orchestrator
