// The workflow tools against the real adapter driving the stand-in bmad tool, with a temporary home
// for its registry.
#include "corvantis/agent/tools/workflow_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/scoped_env.h"
#include "corvantis/framework/bmad_adapter.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

namespace fs = std::filesystem;
using core::Json;
using framework::BmadAdapter;
using framework::BmadLocation;
using framework::FrameworkAdapter;

std::string workflow_standin_path() { return (framework::own_executable_dir().parent_path() / "bin" / "bmad").string(); }

// The factory passed to make_workflow_tools reads adapter_ on each invocation and counts the
// calls. A test can therefore swap adapter_ after construction, and can prove through
// adapter_calls_ that a bad argument never asked for an adapter.
class WorkflowToolsTest : public ::testing::Test {
 protected:
  WorkflowToolsTest() {
    env_.set("HOME", home_.path().string());
    env_.unset("USERPROFILE");
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    env_.unset("BMAD_SECRETS_PROVIDER");
  }

  // The result of calling the tool named `name`.
  Json call(const std::string& name, const Json& args) {
    for (const auto& tool : tools_)
      if (tool->definition().name == name) return tool->invoke(args, ctx_);
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }
  // A path under the temporary home, used as a project directory that does not exist yet.
  std::string dir(const std::string& name) const { return (home_.path() / name).string(); }

  testing::TempDir home_;
  testing::ScopedEnv env_;
  // adapter_ and adapter_calls_ are declared before tools_, so both are initialised before the
  // factory lambda that uses them can run.
  std::shared_ptr<FrameworkAdapter> adapter_ = std::make_shared<BmadAdapter>(BmadLocation{workflow_standin_path(), std::nullopt});
  std::atomic<int> adapter_calls_{0};
  ToolSet tools_ = make_workflow_tools([this] {
    ++adapter_calls_;
    return adapter_;
  });
  ToolContext ctx_;
};

TEST_F(WorkflowToolsTest, DefinitionsAreWhatTheModelSees) {
  std::vector<std::string> names;
  for (const auto& tool : tools_) names.push_back(tool->definition().name);
  // The order is part of the contract: later checks index tools_[0], [2], [3], [4] and [5] by
  // position.
  EXPECT_EQ(names, (std::vector<std::string>{"list_projects", "get_project", "create_project", "takeover_project",
                                             "provision_project", "doctor"}));
  for (const auto& tool : tools_) {
    SCOPED_TRACE(tool->definition().name);
    const Json schema = tool->definition().input_schema;
    EXPECT_EQ(schema["type"], "object");
    // Every required argument must also be described in properties.
    for (const auto& required : schema["required"]) EXPECT_TRUE(schema["properties"].contains(required));
    EXPECT_FALSE(tool->definition().description.empty());
  }
  const ToolDefinition create = tools_[2]->definition();
  // The create tool's description must list the six preset names in this exact order.
  EXPECT_NE(create.description.find("minimal, nodejs-saas, nextjs-supabase, react-native-expo, static-marketing, "
                                    "dotnet-enterprise"),
            std::string::npos);
  EXPECT_EQ(create.input_schema["required"], (Json{"path", "name"}));
  EXPECT_EQ(create.input_schema["properties"]["preset"]["default"], "minimal");
  EXPECT_TRUE(create.input_schema["properties"]["client"]["default"].is_null());
  const ToolDefinition takeover = tools_[3]->definition();
  EXPECT_EQ(takeover.input_schema["required"], (Json{"path", "name"}));
  EXPECT_EQ(takeover.input_schema["properties"]["preset"]["default"], "auto");
  EXPECT_EQ(tools_[4]->definition().input_schema["required"], (Json{"slug"}));
  EXPECT_EQ(tools_[0]->definition().input_schema["properties"], Json::object());
}

TEST_F(WorkflowToolsTest, ProjectLifecycleThroughTheFramework) {
  // A fresh home lists no projects: an empty array, not an error.
  EXPECT_EQ(call("list_projects", Json::object()), Json::array());

  Json created = call("create_project", {{"path", dir("shop")}, {"name", "Shop"}, {"client", "Acme"},
                                         {"description", "an online shop"}});
  ASSERT_FALSE(created.contains("error")) << created.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : created.items()) keys.push_back(key);
  // The key order of the created project is compared exactly, not just the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "slug", "name", "client_name", "tier", "status", "project_context",
                                            "preset", "framework_version", "mcps", "local_path", "github_repo"}));
  EXPECT_EQ(created["name"], "Shop");
  EXPECT_EQ(created["client_name"], "Acme");
  EXPECT_EQ(created["preset"], "minimal");  // the default
  EXPECT_EQ(created["local_path"], dir("shop"));
  const std::string slug = created["slug"].get<std::string>();

  Json listed = call("list_projects", Json::object());
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 1u);
  // The listed entry must equal the create result field for field.
  EXPECT_EQ(listed[0], created);

  Json status = call("get_project", {{"slug", slug}});
  EXPECT_EQ(status["project"]["slug"], slug);
  EXPECT_TRUE(status["phases"].is_array());

  Json provisioned = call("provision_project", {{"slug", slug}, {"preset", "nodejs-saas"}});
  keys.clear();
  for (const auto& [key, value] : provisioned.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"preset", "mcps", "skills", "missing_skills", "missing_mcps"}));
  EXPECT_EQ(provisioned["preset"], "nodejs-saas");
  EXPECT_EQ(call("get_project", {{"slug", slug}})["project"]["preset"], "nodejs-saas");

  // Deleting an agent file makes doctor report it. Every finding carries exactly two fields,
  // severity and message, and one message must name pm.md.
  fs::remove(fs::path(dir("shop")) / "_bmad/bmm/agents/pm.md");
  Json findings = call("doctor", {{"slug", slug}});
  ASSERT_TRUE(findings.is_array());
  bool reported = false;
  for (const auto& finding : findings) {
    EXPECT_EQ(finding.size(), 2u);
    EXPECT_TRUE(finding["severity"].is_string());
    reported = reported || finding["message"].get<std::string>().find("pm.md") != std::string::npos;
  }
  EXPECT_TRUE(reported);

  // An existing directory with an express package.json is taken over as brownfield, and the
  // registry then lists two projects.
  testing::write_text(fs::path(dir("legacy")) / "package.json", "{\"dependencies\": {\"express\": \"4\"}}\n");
  Json adopted = call("takeover_project", {{"path", dir("legacy")}, {"name", "Legacy"}});
  EXPECT_EQ(adopted["project"]["project_context"], "brownfield");
  EXPECT_EQ(call("list_projects", Json::object()).size(), 2u);
}

// Failures of the framework are results that carry its message and exit code; a value the adapter
// refuses never reaches the tool.
TEST_F(WorkflowToolsTest, FrameworkFailuresAreResults) {
  Json unknown_preset = call("create_project", {{"path", dir("odd")}, {"name", "Odd"}, {"preset", "cobol-mainframe"}});
  EXPECT_EQ(unknown_preset, (Json{{"error", "bmad init " + dir("odd") + " -n Odd -p cobol-mainframe --json failed: "
                                               "unknown preset 'cobol-mainframe'"},
                                  {"status_code", 1}}));
  EXPECT_FALSE(fs::exists(dir("odd")));

  Json missing = call("get_project", {{"slug", "nope"}});
  EXPECT_EQ(missing["error"], "bmad status nope --json failed: no project 'nope'");
  EXPECT_EQ(missing["status_code"], 1);

  // Slugs and names starting with '-' are refused with status 400 in every tool that takes them.
  // No directory appears and the project list stays empty.
  for (const char* slug : {"-rf", "--help"}) {
    SCOPED_TRACE(slug);
    for (const char* tool : {"get_project", "doctor", "provision_project"})
      EXPECT_EQ(call(tool, {{"slug", slug}}),
                (Json{{"error", "invalid slug: must not begin with '-'"}, {"status_code", 400}}));
    EXPECT_EQ(call("create_project", {{"path", dir("x")}, {"name", slug}}),
              (Json{{"error", "invalid name: must not begin with '-'"}, {"status_code", 400}}));
  }
  EXPECT_FALSE(fs::exists(dir("x")));
  EXPECT_EQ(call("list_projects", Json::object()), Json::array());
}

TEST_F(WorkflowToolsTest, OtherFailuresCarryOnlyTheirMessage) {
  // Swapping adapter_ takes effect at once because the factory reads it per call. A missing
  // executable gives an error with no status_code.
  adapter_ = std::make_shared<BmadAdapter>(BmadLocation{(home_.path() / "no-such-bmad").string(), std::nullopt});
  Json result = call("list_projects", Json::object());
  ASSERT_TRUE(result.contains("error"));
  EXPECT_FALSE(result.contains("status_code"));
  EXPECT_FALSE(result["error"].get<std::string>().empty());
}

TEST_F(WorkflowToolsTest, BadArgumentsAreClearErrorsAndNeverReachTheFramework) {
  struct ArgumentCase {
    const char* tool;
    Json args;
    std::string error;
  };
  const ArgumentCase cases[] = {
      {"get_project", Json::object(), "slug is required"},
      {"get_project", {{"slug", nullptr}}, "slug is required"},
      {"get_project", {{"slug", 7}}, "slug must be a string"},
      {"doctor", {{"slug", "  "}}, "slug must not be empty"},
      {"create_project", {{"path", dir("a")}}, "name is required"},
      {"create_project", {{"name", "A"}}, "path is required"},
      {"create_project", {{"path", dir("a")}, {"name", "A"}, {"client", 3}}, "client must be a string"},
      {"create_project", {{"path", dir("a")}, {"name", "A"}, {"preset", Json::array()}}, "preset must be a string"},
      {"takeover_project", {{"path", dir("a")}, {"name", true}}, "name must be a string"},
      {"provision_project", {{"slug", "s"}, {"preset", 1}}, "preset must be a string"},
  };
  // Each bad argument yields only an error key. adapter_calls_ staying 0 shows the checks run
  // before the factory is even asked.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    EXPECT_EQ(call(c.tool, c.args), (Json{{"error", c.error}}));
  }
  EXPECT_EQ(adapter_calls_, 0);
  EXPECT_FALSE(fs::exists(dir("a")));
}

TEST_F(WorkflowToolsTest, TheAdapterIsAskedForOnEveryCallAndItsAbsenceIsRaised) {
  // Two calls invoke the factory twice: the adapter is never cached.
  call("list_projects", Json::object());
  call("list_projects", Json::object());
  EXPECT_EQ(adapter_calls_, 2);

  // A throwing factory propagates its exception out of invoke.
  ToolSet failing = make_workflow_tools([]() -> std::shared_ptr<FrameworkAdapter> {
    throw std::runtime_error("Unknown CORVANTIS_FRAMEWORK='x'. Supported: bmad.");
  });
  EXPECT_THROW(failing[0]->invoke(Json::object(), ctx_), std::runtime_error);
  ToolSet empty = make_workflow_tools([] { return std::shared_ptr<FrameworkAdapter>(); });
  // A null adapter also throws; index 5 is doctor, which needs a slug.
  EXPECT_THROW(empty[5]->invoke(Json{{"slug", "s"}}, ctx_), std::runtime_error);
}

}  // namespace
}  // namespace corvantis::agent
