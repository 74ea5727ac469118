/*
 * Registers GET, PUT and DELETE handlers for a project's model settings under
 * /projects/{slug}/llm. Each handler first resolves the slug to a project root through the
 * injected lookup. It then reads, validates and writes, or removes the settings file through the
 * models config functions. Responses echo the file path and the endpoint the settings resolve to,
 * so a client sees the effective endpoint, environment fallbacks included.
 */
#include "corvantis/agent/llm_routes.h"

#include <memory>

#include "corvantis/agent/models/llm_config.h"
#include "corvantis/core/text.h"
#include "corvantis/core/trusted_hosts.h"
#include "corvantis/framework/framework_error.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"

namespace corvantis::agent {

using core::Json;

namespace {

using RootLookup = std::function<std::string(const std::string& slug)>;

// A lookup failure for the slug surfaces as a 404 carrying the framework's message; any other
// exception passes through unchanged.
std::string root_of(const RootLookup& project_root, const std::string& slug) {
  try {
    return project_root(slug);
  } catch (const framework::FrameworkError& e) {
    throw http::HttpError(404, e.what());
  }
}

Json endpoint_of(const Json& config) {
  auto endpoint = models::resolve_endpoint(config);
  // JSON null when neither the settings nor the environment yield an endpoint.
  return endpoint ? Json(*endpoint) : Json(nullptr);
}

Json supported_providers() {
  Json ids = Json::array();
  for (std::string_view id : models::kSupportedProviders) ids.push_back(id);
  return ids;
}

// The accepted fields of a PUT body; any other key is ignored.
Json read_payload(const http::Request& request) {
  http::Validator validator;
  http::BodyReader reader(request, validator);
  // provider is the only required field, and the listed fields are copied only when present. Any
  // other key in the body never reaches write_config, including the x_ extensions that normalize
  // would otherwise keep.
  Json payload{{"provider", reader.required_string("provider")}};
  for (const char* key : {"deployment", "model", "endpoint", "endpoint_secret_name", "api_version", "summary_model",
                          "embeddings_model", "notes"}) {
    if (auto value = reader.optional_string(key)) payload[key] = *value;
  }
  validator.finish();
  return payload;
}

}  // namespace

void register_llm_routes(http::Router& router, RootLookup project_root) {
  // Held in a shared_ptr so the three handler lambdas share one copy of the lookup.
  auto lookup = std::make_shared<RootLookup>(std::move(project_root));

  router.add("GET", "/projects/{slug}/llm", [lookup](const http::Request& request) {
    const std::string& slug = request.param("slug");
    std::string root = root_of(*lookup, slug);
    // read_config yields nothing for a missing or malformed file, or one naming an unsupported
    // provider; that case is reported as configured false with a null config.
    std::optional<Json> config = models::read_config(root);
    return http::Response::json(Json{{"slug", slug},
                                     {"configured", config.has_value()},
                                     {"path", models::config_path(root).string()},
                                     {"config", config ? *config : Json(nullptr)},
                                     {"endpoint_resolved", config ? endpoint_of(*config) : Json(nullptr)},
                                     {"supported_providers", supported_providers()}});
  });

  router.add("PUT", "/projects/{slug}/llm", [lookup](const http::Request& request) {
    const std::string& slug = request.param("slug");
    Json payload = read_payload(request);
    // A blank or whitespace-only endpoint skips the address check. A non-blank one that fails it
    // is refused with 400 before the slug is resolved, so an unknown project with a bad endpoint
    // gets 400, not 404.
    if (auto endpoint = payload.find("endpoint"); endpoint != payload.end() && !core::trim(endpoint->get<std::string>()).empty())
      if (auto problem = core::credential_address_problem(endpoint->get<std::string>()))
        throw http::HttpError(400, "endpoint: " + *problem);
    std::string root = root_of(*lookup, slug);
    Json written;
    try {
      // Normalisation errors become 400; filesystem errors from the write are not caught here.
      written = models::write_config(root, payload);
    } catch (const models::LlmConfigError& e) {
      throw http::HttpError(400, e.what());
    }
    // The user set this endpoint here, so the key may go to it even though the file that keeps it
    // travels with the repository.
    if (auto endpoint = written.find("endpoint"); endpoint != written.end() && endpoint->is_string())
      core::confirm_host(endpoint->get<std::string>());
    return http::Response::json(Json{{"ok", true},
                                     {"slug", slug},
                                     {"path", models::config_path(root).string()},
                                     {"config", written},
                                     {"endpoint_resolved", endpoint_of(written)}});
  });

  router.add("DELETE", "/projects/{slug}/llm", [lookup](const http::Request& request) {
    const std::string& slug = request.param("slug");
    std::string root = root_of(*lookup, slug);
    // removed is false when there was no file to delete, and the call still answers ok.
    return http::Response::json(Json{{"ok", true}, {"slug", slug}, {"removed", models::clear_config(root)}});
  });
}

}  // namespace corvantis::agent
