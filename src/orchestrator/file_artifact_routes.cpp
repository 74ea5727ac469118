// Artifacts (list, text, raw bytes), a project's MCP switches, the framework's catalogs and the secret
// store. Raw artifacts come from the project's repository and are served from the backend's own
// origin, so nothing they hold may run script there.
#include <filesystem>
#include <regex>

#include "corvantis/core/env.h"
#include "corvantis/core/env_file.h"
#include "corvantis/core/files.h"
#include "corvantis/core/log.h"
#include "corvantis/core/paths.h"
#include "corvantis/framework/framework_error.h"
#include "corvantis/framework/phase_table.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"
#include "files_support.h"

namespace corvantis::orchestrator {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Whatever an artifact is, the browser renders it without scripts, plug-ins or access to the origin.
constexpr const char* kArtifactSandboxPolicy =
    "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'";

http::Response artifact_raw(const OrchestratorDeps& deps, const http::Request& request) {
  http::Validator validator;
  http::QueryReader query(request, validator);
  const std::string path = query.required_string("path");
  validator.finish();

  auto framework = active_framework(deps);
  const fs::path root = canonical_project_root(*framework, request.param("slug"), 404);
  // Taken lexically under the resolved root, as the text endpoint does: an artifact directory that is
  // a link to somewhere else serves nothing.
  const fs::path allowed = root / framework::kArtifactDirRel;
  auto resolved = core::confine(root, path);
  if (!resolved || !core::is_within(allowed, *resolved)) throw http::HttpError(400, "path outside artifact directory");
  // Served from the descriptor checked here: a link put in the file's place afterwards changes nothing.
  core::UniqueFd fd;
  try {
    fd = core::open_regular_file(*resolved);
  } catch (const std::system_error&) {
  }
  if (!fd) throw http::HttpError(404, "artifact not found");
  http::Response response = http::Response::opened_file_response(std::move(fd), *resolved);
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Content-Security-Policy", kArtifactSandboxPolicy);
  return response;
}

// Names of the environment: anything else would corrupt ~/.corvantis/env or the keyring's export lines.
bool secret_name_ok(const std::string& name) {
  static const std::regex pattern("[A-Za-z_][A-Za-z0-9_]*");
  return std::regex_match(name, pattern);
}

void check_secret_name(http::Validator& validator, const std::string& name, Json loc) {
  if (!secret_name_ok(name))
    validator.add({"string_pattern_mismatch", std::move(loc), "String should match pattern '^[A-Za-z_][A-Za-z0-9_]*$'",
                   name, Json{{"pattern", "^[A-Za-z_][A-Za-z0-9_]*$"}}});
}

http::Response set_secret(const OrchestratorDeps& deps, const http::Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  const std::string name = body.required_string("name");
  const std::string value = body.required_string("value");
  if (body.json().contains("name") && body.json()["name"].is_string())
    check_secret_name(validator, name, Json::array({"body", "name"}));
  if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    // The value itself is never echoed back.
    validator.add({"value_error", Json::array({"body", "value"}), "Value error, must not contain NUL, CR or LF",
                   nullptr, nullptr});
  validator.finish();

  auto framework = active_framework(deps);
  try {
    framework->secrets_set(name, value);  // also sets it in this process's environment
  } catch (const framework::FrameworkError& e) {
    throw framework::to_http_error(e);
  }
  return http::Response::json(Json{{"ok", true}, {"name", name}});
}

http::Response delete_secret(const OrchestratorDeps& deps, const http::Request& request) {
  const std::string& name = request.param("name");
  http::Validator validator;
  check_secret_name(validator, name, Json::array({"path", "name"}));
  validator.finish();

  auto framework = active_framework(deps);
  try {
    framework->secrets_delete(name);
  } catch (const framework::FrameworkError& e) {
    throw framework::to_http_error(e);
  }
  // A copy left in the environment file is blanked, so the next start-up sets nothing.
  try {
    core::upsert_env_file(core::corvantis_home() / "env", {{name, std::string()}});
  } catch (const std::exception& e) {
    core::log_line(std::string("[orchestrator.secrets_del] env-file mirror failed: ") + e.what());
  }
  core::Env::unset(name);
  return http::Response::json(Json{{"ok", true}});
}

// Runs `work` on the active adapter under the standard error mapping.
template <typename Work>
http::Response with_framework(const OrchestratorDeps& deps, Work work) {
  auto framework = active_framework(deps);
  try {
    return http::Response::json(work(*framework));
  } catch (const framework::FrameworkError& e) {
    throw framework::to_http_error(e);
  }
}

}  // namespace

void register_artifact_and_secret_routes(http::Router& router, std::shared_ptr<const OrchestratorDeps> deps) {
  router.add("GET", "/projects/{slug}/artifacts", [deps](const http::Request& r) {
    return with_framework(*deps, [&](framework::FrameworkAdapter& f) {
      Json list = Json::array();
      for (auto& entry : f.list_artifacts(r.param("slug"))) list.push_back(std::move(entry));
      return list;
    });
  });
  router.add("GET", "/projects/{slug}/artifact", [deps](const http::Request& r) {
    http::Validator validator;
    http::QueryReader query(r, validator);
    const std::string path = query.required_string("path");
    validator.finish();
    auto framework = active_framework(*deps);
    try {
      return http::Response::json(framework->read_artifact(r.param("slug"), path));
    } catch (const framework::FrameworkError& e) {
      throw http::HttpError(404, e.what());
    }
  });
  router.add("GET", "/projects/{slug}/artifact-raw", [deps](const http::Request& r) { return artifact_raw(*deps, r); });

  router.add("POST", "/projects/{slug}/mcps/{name}", [deps](const http::Request& r) {
    return with_framework(*deps, [&](framework::FrameworkAdapter& f) {
      f.mcp_add(r.param("slug"), r.param("name"));
      return Json{{"ok", true}};
    });
  });
  router.add("DELETE", "/projects/{slug}/mcps/{name}", [deps](const http::Request& r) {
    return with_framework(*deps, [&](framework::FrameworkAdapter& f) {
      f.mcp_remove(r.param("slug"), r.param("name"));
      return Json{{"ok", true}};
    });
  });
  router.add("GET", "/presets", [deps](const http::Request&) {
    return with_framework(*deps, [](framework::FrameworkAdapter& f) { return framework::to_json(f.list_presets()); });
  });
  router.add("GET", "/mcps", [deps](const http::Request&) {
    return with_framework(*deps, [](framework::FrameworkAdapter& f) { return framework::to_json(f.list_mcps()); });
  });

  router.add("GET", "/secrets", [deps](const http::Request&) {
    return with_framework(*deps, [](framework::FrameworkAdapter& f) { return Json(f.secrets_list()); });
  });
  router.add("POST", "/secrets", [deps](const http::Request& r) { return set_secret(*deps, r); });
  router.add("DELETE", "/secrets/{name}", [deps](const http::Request& r) { return delete_secret(*deps, r); });
}

}  // namespace corvantis::orchestrator
