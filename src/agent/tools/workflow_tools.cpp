/*
 * Builds the workflow framework's tools, each a WorkflowTool made of a definition, a prepare
 * function and the adapter getter. invoke runs in two stages: prepare reads and checks the model's
 * arguments through WorkflowArgs into a WorkflowOperation, with an argument error answered as
 * {"error": ...}; only then is the adapter fetched and the operation run on it. So a bad argument
 * is answered without any adapter, and a failing operation becomes an error result instead of an
 * exception.
 */
#include "corvantis/agent/tools/workflow_tools.h"

#include <stdexcept>
#include <utility>

#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;
using framework::FrameworkAdapter;

namespace {

// A bad argument from the model; its text is the tool's {"error": ...} result.
class WorkflowArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the model's arguments; every failure is a WorkflowArgumentError naming the argument.
class WorkflowArgs {
 public:
  // Arguments that are not an object read as empty, so each required argument then reports "is
  // required".
  explicit WorkflowArgs(const Json& args) : args_(args.is_object() ? args : Json::object()) {}

  // Missing or null gives "is required", a non-string "must be a string", white space only "must
  // not be empty"; otherwise the text comes back untrimmed, " a " as " a ".
  std::string required(const char* name) const {
    const Json* value = find(name);
    if (value == nullptr) throw WorkflowArgumentError(std::string(name) + " is required");
    std::string text = string_of(name, *value);
    if (core::trim(text).empty()) throw WorkflowArgumentError(std::string(name) + " must not be empty");
    return text;
  }
  // Missing or null gives nullopt, but a present non-string still throws; an empty string is
  // returned as is.
  std::optional<std::string> optional(const char* name) const {
    const Json* value = find(name);
    if (value == nullptr) return std::nullopt;
    return string_of(name, *value);
  }
  // The fallback applies only when the argument is missing or null, so "" stays "".
  std::string with_default(const char* name, const char* fallback) const { return optional(name).value_or(fallback); }

 private:
  // nullptr when absent or null.
  const Json* find(const char* name) const {
    auto it = args_.find(name);
    return it == args_.end() || it->is_null() ? nullptr : &*it;
  }
  static std::string string_of(const char* name, const Json& value) {
    if (!value.is_string()) throw WorkflowArgumentError(std::string(name) + " must be a string");
    return value.get<std::string>();
  }

  // A copy of the arguments, so the reader does not depend on the caller's Json staying alive.
  Json args_;
};

// The work of one call, prepared from its arguments before the adapter is asked for.
using WorkflowOperation = std::function<Json(FrameworkAdapter&)>;
using WorkflowPrepare = std::function<WorkflowOperation(const WorkflowArgs&)>;

class WorkflowTool final : public Tool {
 public:
  WorkflowTool(ToolDefinition definition, WorkflowPrepare prepare, AdapterGetter adapter)
      : definition_(std::move(definition)), prepare_(std::move(prepare)), adapter_(std::move(adapter)) {}

  ToolDefinition definition() const override { return definition_; }

  Json invoke(const Json& args, ToolContext&) override {
    WorkflowOperation operation;
    try {
      // Only argument errors are caught here; any other exception from prepare leaves invoke.
      operation = prepare_(WorkflowArgs(args));
    } catch (const WorkflowArgumentError& e) {
      return Json{{"error", e.what()}};
    }
    // Not obtaining the adapter is no failure of the operation: it propagates.
    std::shared_ptr<FrameworkAdapter> adapter = adapter_();
    // A null adapter throws out of invoke instead of becoming an error result.
    if (!adapter) throw std::runtime_error("no framework adapter is available");
    try {
      return operation(*adapter);
    } catch (const framework::FrameworkError& e) {
      // Framework errors are caught first so their return code reaches the model as status_code.
      return Json{{"error", e.what()}, {"status_code", e.returncode()}};
    } catch (const std::exception& e) {
      // Any other standard exception from the operation becomes a plain error result.
      return Json{{"error", e.what()}};
    }
  }

 private:
  ToolDefinition definition_;
  WorkflowPrepare prepare_;
  AdapterGetter adapter_;
};

// Schema pieces: a required string, a string with a default, and an optional string (null default).
Json workflow_string(const char* description) { return Json{{"type", "string"}, {"description", description}}; }
Json workflow_string(const char* description, const char* fallback) {
  return Json{{"type", "string"}, {"description", description}, {"default", fallback}};
}
Json workflow_optional_string(const char* description) {
  // This schema allows null as well as a string, with null as its default.
  return Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})},
              {"description", description},
              {"default", nullptr}};
}

ToolDefinition workflow_definition(const char* name, const char* description, Json properties,
                                   std::initializer_list<const char*> required) {
  Json names = Json::array();
  for (const char* r : required) names.push_back(r);
  // Required names keep the order given; an empty list gives "required": [].
  return ToolDefinition{name, description,
                        Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}}};
}

constexpr const char* kSlugText = "the project's slug";

}  // namespace

ToolSet make_workflow_tools(AdapterGetter adapter) {
  ToolSet tools;
  // Each tool gets its own copy of the adapter getter; add writes into tools by reference, so it
  // is used only inside this function.
  auto add = [&](ToolDefinition definition, WorkflowPrepare prepare) {
    tools.push_back(std::make_shared<WorkflowTool>(std::move(definition), std::move(prepare), adapter));
  };

  add(workflow_definition("list_projects", "List every project registered with the workflow framework.",
                          Json::object(), {}),
      [](const WorkflowArgs&) -> WorkflowOperation {
        // Takes no arguments, so its prepare stage never fails.
        return [](FrameworkAdapter& a) { return framework::to_json(a.list_projects({})); };
      });

  add(workflow_definition("get_project",
                          "Return a project's full status by its slug: its phases, gates and artifacts.",
                          Json{{"slug", workflow_string(kSlugText)}}, {"slug"}),
      [](const WorkflowArgs& args) -> WorkflowOperation {
        // The slug is read and checked at prepare time and captured by value, before any adapter
        // is fetched.
        return [slug = args.required("slug")](FrameworkAdapter& a) { return a.get_project_status(slug); };
      });

  add(workflow_definition(
          "create_project",
          "Create and scaffold a new project at `path` and register it with the workflow framework. "
          "`preset` chooses the stack: one of minimal, nodejs-saas, nextjs-supabase, react-native-expo, "
          "static-marketing, dotnet-enterprise.",
          Json{{"path", workflow_string("absolute path of the directory for the new project")},
               {"name", workflow_string("display name of the project")},
               {"preset", workflow_string("the project preset", "minimal")},
               {"client", workflow_optional_string("client the project is built for")},
               {"description", workflow_optional_string("a short description of the project")}},
          {"path", "name"}),
      [](const WorkflowArgs& args) -> WorkflowOperation {
        framework::CreateProjectOptions options;
        options.path = args.required("path");
        options.name = args.required("name");
        // The fallback matches the schema's default, so an omitted preset and an explicit
        // "minimal" act alike.
        options.preset = args.with_default("preset", "minimal");
        options.client = args.optional("client");
        options.description = args.optional("description");
        // The options are copied into the operation, which owns them from here on.
        return [options](FrameworkAdapter& a) { return framework::to_json(a.create_project(options)); };
      });

  add(workflow_definition(
          "takeover_project",
          "Take over an existing code base: run the workflow framework's discovery workflow on the project at "
          "`path` and register it. This produces a takeover assessment beside the project without touching its "
          "source files.",
          Json{{"path", workflow_string("absolute path of the existing project")},
               {"name", workflow_string("display name of the project")},
               {"client", workflow_optional_string("client the project is built for")},
               {"preset", workflow_string("the project preset, or auto to detect it", "auto")}},
          {"path", "name"}),
      [](const WorkflowArgs& args) -> WorkflowOperation {
        framework::TakeoverOptions options;
        options.path = args.required("path");
        options.name = args.required("name");
        options.client = args.optional("client");
        options.preset = args.with_default("preset", "auto");
        // The adapter's result is returned without framework::to_json, unlike create_project.
        return [options](FrameworkAdapter& a) { return a.takeover_project(options); };
      });

  add(workflow_definition(
          "provision_project",
          "Re-provision a project once the architecture phase has fixed its preset: swap in that preset's skills "
          "and MCP servers and record the preset on the project. Call this after the stack decision is written "
          "and the architecture is approved.",
          Json{{"slug", workflow_string(kSlugText)},
               {"preset", workflow_optional_string("the preset to provision; the framework chooses when absent")}},
          {"slug"}),
      [](const WorkflowArgs& args) -> WorkflowOperation {
        // An absent preset passes nullopt on to provision.
        return [slug = args.required("slug"), preset = args.optional("preset")](FrameworkAdapter& a) {
          return framework::to_json(a.provision(slug, preset));
        };
      });

  add(workflow_definition("doctor",
                          "Run the structural and preset-specific checks of a project. Returns the findings, each "
                          "with a severity and a message.",
                          Json{{"slug", workflow_string(kSlugText)}}, {"slug"}),
      [](const WorkflowArgs& args) -> WorkflowOperation {
        return [slug = args.required("slug")](FrameworkAdapter& a) { return framework::to_json(a.doctor(slug)); };
      });
  return tools;
}

}  // namespace corvantis::agent
