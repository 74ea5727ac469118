// The MCP configuration routes: the global and project mcp-servers.json read and written, templates
// listed and installed, and a fresh load of the merged configuration on demand.
#include <filesystem>
#include <memory>

#include "corvantis/connections/routes.h"
#include "corvantis/core/files.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/framework_error.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"
#include "corvantis/mcp/config.h"
#include "corvantis/mcp/trust.h"

namespace corvantis::connections {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Resolves the adapter afresh on every call, so each request uses whatever the dependency returns
// at that moment. An unset hook or a null adapter is a plain runtime_error, not an HTTP error.
std::shared_ptr<framework::FrameworkAdapter> mcp_framework(const ConnectionsDeps& deps) {
  auto adapter = deps.framework ? deps.framework() : nullptr;
  if (!adapter) throw std::runtime_error("no workflow framework is available");
  return adapter;
}

// The canonical root of a known project; 404 with the framework's message otherwise.
fs::path mcp_project_root(const ConnectionsDeps& deps, const std::string& slug) {
  std::string root;
  try {
    // Only FrameworkError is turned into a 404. Any other exception, including the missing-adapter
    // one, propagates unchanged.
    root = mcp_framework(deps)->project_root(slug);
  } catch (const framework::FrameworkError& e) {
    throw http::HttpError(404, e.what());
  }
  // Both calls share one error code, so a failure in either step discards the result. The
  // framework's path is then used as given instead of a partly resolved one.
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(root, ec), ec);
  return ec ? fs::path(root) : canonical;
}

// The project's file, refused when its folder leads out of the project (a link in the repository).
fs::path mcp_writable_project_file(const fs::path& root) {
  // The path is built on the folder that confine returned, not on root joined with ".warp", so a
  // write lands where the check was made.
  auto warp = core::confine(root, ".warp");
  if (!warp) throw http::HttpError(422, "the project's .warp folder leads outside the project");
  return *warp / "mcp-servers.json";
}

// The body as a JSON value: a JSON body that is not an object is the file layer's error; anything
// that is not JSON at all is the usual 422 list.
Json mcp_document_body(const http::Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  // A usable body is returned as parsed. It may still be a non-object, which write_document then
  // rejects.
  if (body.usable()) return body.json();
  try {
    validator.finish();
  } catch (const http::ValidationError& e) {
    const auto& issues = e.issues();
    // Exactly one wrong-type issue, whose recorded input equals the freshly parsed body, means the
    // body was valid JSON but not an object. For example, [1,2] gets the short message, while
    // malformed text keeps the validator's issue list.
    if (issues.size() == 1 && issues[0].type == "model_attributes_type") {
      Json parsed = core::parse_json_or_discarded(request.body);
      if (!parsed.is_discarded() && parsed == issues[0].input) throw http::HttpError(422, "body must be a JSON object");
    }
    throw;
  }
  // Reached only when finish() reports no issue although the body was unusable. An empty object is
  // then written.
  return Json::object();
}

// A missing hook is a no-op. A failure is only logged, because the file has already been written
// and the request should still answer success.
void mcp_drop_graphs(const ConnectionsDeps& deps) {
  if (!deps.clear_graph_cache) return;
  try {
    deps.clear_graph_cache();
  } catch (const std::exception& e) {
    core::log_line(std::string("[connections] failed to clear agent graph cache: ") + e.what());
  }
}

Json mcp_write_answer(const mcp::WriteResult& result) {
  return Json{{"ok", true}, {"path", result.path}, {"bytes_written", result.bytes_written}, {"server_count", result.server_count}};
}

// Matches mcp_write_answer apart from the added slug.
Json mcp_project_answer(const std::string& slug, const mcp::WriteResult& result) {
  return Json{{"ok", true},
              {"slug", slug},
              {"path", result.path},
              {"bytes_written", result.bytes_written},
              {"server_count", result.server_count}};
}

// A save through Connections is the user's approval of exactly the bytes written.
mcp::BeforeWrite mcp_approve_for(const fs::path& root) {
  // The root is captured by value because the callback runs later, inside the write. It approves
  // exactly the text about to be written.
  return [root](const fs::path&, const std::string& text) { mcp::approve_project_file(root, text); };
}

// An install changes one entry of a file the user may never have reviewed: it carries an approval
// over, but never approves what a repository shipped.
mcp::BeforeWrite mcp_approve_install_for(const fs::path& root) {
  return [root](const fs::path& path, const std::string& text) {
    mcp::FileContent before = mcp::read_file_content(path, root);
    // Counts as reviewed when there was no file, when the file parsed with no servers, or when its
    // current bytes were already approved. A repository-shipped file with servers and no approval
    // is written, but stays unapproved.
    const bool reviewed = !before.exists || (before.parsed() && mcp::server_map(before.document).empty()) ||
                          (before.readable && mcp::project_file_approved(root, before.bytes));
    if (reviewed) mcp::approve_project_file(root, text);
  };
}

Json mcp_servers_json(const std::vector<mcp::McpServerEntry>& entries) {
  Json servers = Json::array();
  for (const auto& entry : entries) servers.push_back(mcp::to_json(entry));
  return servers;
}

std::vector<mcp::McpTemplate> mcp_templates(const ConnectionsDeps& deps) {
  // Any failure is logged and treated as an empty list: a missing adapter, a framework error or
  // normalisation. GET /mcp/templates then answers an empty list, and an install sees no
  // templates.
  try {
    return mcp::normalise_templates(mcp_framework(deps)->list_mcp_templates());
  } catch (const std::exception& e) {
    core::log_line(std::string("[connections] MCP templates could not be listed: ") + e.what());
    return {};
  }
}

struct McpInstallBody {
  std::string template_name;
  std::optional<std::string> install_as;
  std::optional<Json> overrides;
};

McpInstallBody mcp_install_body(const http::Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  McpInstallBody out;
  // An empty string satisfies required_string, so the min-length issue is added only when the
  // field really is a string. A missing or wrongly typed field keeps the issue required_string
  // already recorded.
  out.template_name = body.required_string("template_name");
  if (body.usable() && body.json().contains("template_name") && body.json()["template_name"].is_string() &&
      out.template_name.empty())
    validator.add({"string_too_short", Json::array({"body", "template_name"}), "String should have at least 1 character",
                   out.template_name, Json{{"min_length", 1}}});
  out.install_as = body.optional_string("install_as");
  out.overrides = body.optional_any("overrides");
  // An explicit null for overrides is treated the same as omitting it.
  if (out.overrides && out.overrides->is_null()) out.overrides.reset();
  // Throws once with every collected issue, so the client sees all problems in one answer.
  validator.finish();
  return out;
}

// Installs a template into `path`; the answer is the write's, plus `installed`.
Json mcp_install(const ConnectionsDeps& deps, const http::Request& request, const fs::path& path,
                 const mcp::BeforeWrite& before, const std::optional<fs::path>& trusted_root,
                 const std::function<Json(const mcp::WriteResult&)>& answer_of) {
  // The body is validated before templates are listed, so a bad body never reaches the framework.
  McpInstallBody body = mcp_install_body(request);
  const auto templates = mcp_templates(deps);
  mcp::WriteResult result;
  mcp::TemplateInstall install;
  try {
    // The slot name comes from the URL's {name}, and install_as may override it. Only McpFileError
    // becomes a 422; anything else propagates.
    install = mcp::prepare_install(templates, body.template_name, body.install_as, request.param("name"), body.overrides);
    result = mcp::update_document(
        path, [&install](const Json& current) { return mcp::install_into(current, install); }, before, trusted_root);
  } catch (const mcp::McpFileError& e) {
    throw http::HttpError(422, e.what());
  }
  // Graphs are dropped only after a write succeeded, so a rejected install leaves cached tools as
  // they were.
  mcp_drop_graphs(deps);
  Json answer = answer_of(result);
  answer["installed"] = Json{{"name", install.slot},
                             {"template", install.chosen->name},
                             {"required_env_vars", install.chosen->required_env_vars},
                             {"server", install.server}};
  return answer;
}

mcp::WriteResult mcp_put(const http::Request& request, const fs::path& path, const mcp::BeforeWrite& before = {}) {
  Json body = mcp_document_body(request);
  try {
    // The global PUT passes no hook, so nothing is approved for it.
    return mcp::write_document(path, body, before);
  } catch (const mcp::McpFileError& e) {
    throw http::HttpError(422, e.what());
  }
}

std::optional<std::string> mcp_diagnose_root(const http::Request& request) {
  // A blank body means no project root, so diagnose loads the global configuration alone.
  if (core::trim(request.body).empty()) return std::nullopt;
  http::Validator validator;
  http::BodyReader body(request, validator);
  validator.finish();
  auto root = body.optional_any("project_root");
  // A missing, null or non-string project_root is also treated as absent. A relative string is
  // rejected with 422 rather than resolved.
  if (!root || !root->is_string()) return std::nullopt;
  const std::string text = root->get<std::string>();
  if (!fs::path(text).is_absolute()) throw http::HttpError(422, "project_root must be an absolute path");
  return text;
}

}  // namespace

void register_mcp_routes(http::Router& router, const ConnectionsDeps& deps) {
  // One heap copy of the dependencies is shared by every handler and outlives the caller's object.
  auto shared = std::make_shared<ConnectionsDeps>(deps);

  // Reading the global file needs no framework, so this handler captures nothing and works without
  // an adapter.
  router.get("/mcp/global", [](const http::Request&) {
    auto file = mcp::read_file_content(mcp::connections_global_file());
    return http::Response::json(Json{{"servers", mcp_servers_json(mcp::list_entries(file, "global"))}});
  });

  router.get("/mcp/project/{slug}", [shared](const http::Request& request) {
    const std::string& slug = request.param("slug");
    const fs::path root = mcp_project_root(*shared, slug);
    auto file = mcp::read_file_content(mcp::project_file(root), root);
    return http::Response::json(Json{{"slug", slug}, {"servers", mcp_servers_json(mcp::list_entries(file, "project"))}});
  });

  router.get("/mcp/templates", [shared](const http::Request&) {
    Json templates = Json::array();
    for (const auto& item : mcp_templates(*shared)) templates.push_back(mcp::to_json(item));
    return http::Response::json(Json{{"templates", templates}});
  });

  router.post("/mcp/diagnose", [shared](const http::Request& request) {
    auto root = mcp_diagnose_root(request);
    // Without a diagnose hook, the answer keeps the usual status shape, with no servers and zero
    // tools.
    if (!shared->diagnose) return http::Response::json(Json{{"servers", Json::array()}, {"total_tools", 0}});
    return http::Response::json(shared->diagnose(root));
  });

  router.put("/mcp/global", [shared](const http::Request& request) {
    mcp::WriteResult result = mcp_put(request, mcp::connections_global_file());
    mcp_drop_graphs(*shared);
    return http::Response::json(mcp_write_answer(result));
  });

  router.put("/mcp/project/{slug}", [shared](const http::Request& request) {
    const std::string& slug = request.param("slug");
    const fs::path root = mcp_project_root(*shared, slug);
    // Writes through the confined path and records the saved bytes as approved for this project.
    mcp::WriteResult result = mcp_put(request, mcp_writable_project_file(root), mcp_approve_for(root));
    mcp_drop_graphs(*shared);
    return http::Response::json(mcp_project_answer(slug, result));
  });

  router.post("/mcp/global/{name}:install-template", [shared](const http::Request& request) {
    // The global install has no approval hook and no trusted root.
    return http::Response::json(mcp_install(*shared, request, mcp::connections_global_file(), {}, std::nullopt,
                                            mcp_write_answer));
  });

  router.post("/mcp/project/{slug}/{name}:install-template", [shared](const http::Request& request) {
    const std::string& slug = request.param("slug");
    const fs::path root = mcp_project_root(*shared, slug);
    // Capturing slug by reference is fine: the answer callback runs inside mcp_install, before the
    // handler returns.
    return http::Response::json(mcp_install(*shared, request, mcp_writable_project_file(root), mcp_approve_install_for(root), root,
                                            [&slug](const mcp::WriteResult& r) { return mcp_project_answer(slug, r); }));
  });
}

}  // namespace corvantis::connections
