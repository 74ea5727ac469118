// Project integration settings: the provider catalog for the settings screens, and each project's
// tracker and source-hosting bindings, checked against the catalog before the framework stores them.
#include <memory>

#include "corvantis/connections/catalog.h"
#include "corvantis/core/text.h"
#include "corvantis/core/trusted_hosts.h"
#include "corvantis/framework/framework_error.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"
#include "corvantis/orchestrator/routes.h"
#include "files_support.h"

namespace corvantis::orchestrator {
namespace {

using core::Json;
using framework::FrameworkAdapter;
using framework::FrameworkError;

// What differs between the tracker and the source-hosting binding.
struct BindingKind {
  const char* kind;  // catalog kind and word of the error texts: "tracker" or "vcs"
  // Member-function pointers let one set of handlers serve both bindings: `get` reads the stored
  // binding, and `set` writes a provider and config or, given nullopt for both, clears them.
  Json (FrameworkAdapter::*get)(const std::string&);
  Json (FrameworkAdapter::*set)(const std::string&, const std::optional<std::string>&, const std::optional<Json>&);
};

// register_binding_routes captures these by reference; that holds because they are namespace-scope
// objects that last as long as the program.
const BindingKind kTrackerBinding{"tracker", &FrameworkAdapter::get_tracker_config, &FrameworkAdapter::set_tracker};
const BindingKind kVcsBinding{"vcs", &FrameworkAdapter::get_vcs_config, &FrameworkAdapter::set_vcs};

struct BindingRequest {
  std::string provider;
  Json config;  // an object; empty when the body sent none
};

// The body of a PUT: `provider` (a string) and an optional `config` object.
BindingRequest read_binding_request(const http::Request& request) {
  http::Validator validator;
  // Errors from required_string and optional_object are collected and reported together by
  // finish(), so a missing provider and a non-object config come back in one 422.
  http::BodyReader body(request, validator);
  BindingRequest out;
  out.provider = body.required_string("provider");
  // An absent config becomes an empty object, which store_binding later passes on as nullopt.
  out.config = body.optional_object("config").value_or(Json::object());
  validator.finish();
  return out;
}

// A value a required field cannot take: null, false, zero, an empty or blank string, an empty list
// or object.
bool integration_value_missing(const Json& value) {
  // For example, null, false, 0, "  ", [] and {} all count as missing, while true, 1 and "x" count
  // as set.
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  // Every number is compared as a double, so 0 and 0.0 are both missing.
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return core::trim(value.get_ref<const std::string&>()).empty();
  return value.empty();
}

std::vector<std::string> missing_required_fields(const Json& descriptor, const Json& config) {
  std::vector<std::string> missing;
  for (const Json& field : descriptor["config_fields"]) {
    // Only fields whose "required" is exactly true are checked.
    if (field.value("required", false) != true) continue;
    const std::string name = field["name"];
    // An absent key and a present but empty value are reported alike, in the catalog's field
    // order.
    if (!config.contains(name) || integration_value_missing(config[name])) missing.push_back(name);
  }
  return missing;
}

// The API addresses a source-hosting configuration names (the catalog's field and its alias).
std::vector<std::string> configured_api_addresses(const BindingKind& binding, const Json& config) {
  std::vector<std::string> addresses;
  // Only source-hosting bindings yield addresses, so for trackers the address checks and host
  // confirmations below do nothing.
  if (std::string_view(binding.kind) != "vcs") return addresses;
  // When both keys are set, both values are collected and each is checked and confirmed on its
  // own; values that are not strings, or are blank, are skipped.
  for (const char* key : {"api_base_url", "api_base"})
    if (auto it = config.find(key); it != config.end() && it->is_string() && !core::trim(it->get_ref<const std::string&>()).empty())
      addresses.push_back(it->get<std::string>());
  return addresses;
}

std::string catalog_ids(const std::string& kind) {
  std::vector<std::string> ids;
  // Used only to list the valid ids in the unknown-provider message.
  for (const Json& entry : connections::list_providers(kind)) ids.push_back(entry["id"]);
  return core::join(ids, ", ");
}

Json read_binding(const OrchestratorDeps& deps, const BindingKind& binding, const std::string& slug) {
  auto adapter = active_framework(deps);
  Json stored;
  try {
    // Any FrameworkError on a read is answered as 404, whereas writes use the standard mapping.
    stored = ((*adapter).*binding.get)(slug);
  } catch (const FrameworkError& e) {
    throw http::HttpError(404, e.what());
  }
  // A stored value that is not an object, or whose provider is absent, not a string or empty,
  // reads as no provider: descriptor stays null and required_secrets stays empty.
  Json provider = stored.is_object() ? stored.value("provider", Json()) : Json();
  if (!provider.is_string() || provider.get_ref<const std::string&>().empty()) provider = nullptr;
  Json config = stored.is_object() ? stored.value("config", Json()) : Json();
  Json descriptor;
  Json required = Json::array();
  if (provider.is_string()) {
    // A provider no longer in the catalog is still returned, with a null descriptor, and its
    // required secret names are still asked for.
    if (auto entry = connections::find_provider(binding.kind, provider)) descriptor = std::move(*entry);
    required = connections::required_secret_names(binding.kind, provider);
  }
  return Json{{"slug", slug},
              {"provider", provider},
              {"config", config},
              {"descriptor", descriptor},
              {"required_secrets", required}};
}

Json store_binding(const OrchestratorDeps& deps, const BindingKind& binding, const std::string& slug,
                   const http::Request& request) {
  BindingRequest body = read_binding_request(request);
  // The provider is trimmed before lookup and passed on trimmed, so " x " is looked up, stored and
  // echoed as "x".
  const std::string provider(core::trim(body.provider));
  const std::string kind = binding.kind;
  std::optional<Json> descriptor = connections::find_provider(kind, provider);
  // The catalog, the required fields and the addresses are all checked before the framework
  // adapter is asked for.
  if (!descriptor)
    throw http::HttpError(400, "unknown " + kind + " provider '" + provider + "'; valid: " + catalog_ids(kind));
  std::vector<std::string> missing = missing_required_fields(*descriptor, body.config);
  if (!missing.empty())
    throw http::HttpError(400, "missing required " + kind + " config fields: " + core::join(missing, ", "));

  const std::vector<std::string> addresses = configured_api_addresses(binding, body.config);
  for (const std::string& address : addresses)
    if (auto problem = core::credential_address_problem(address)) throw http::HttpError(400, "api_base_url: " + *problem);

  auto adapter = active_framework(deps);
  // An empty config object is passed to the framework as nullopt rather than as {}.
  const std::optional<Json> config = body.config.empty() ? std::nullopt : std::optional<Json>(body.config);
  Json result;
  try {
    // The addresses are confirmed below only after this call succeeds; a failing write throws
    // first and confirms none of them.
    result = ((*adapter).*binding.set)(slug, provider, config);
  } catch (const FrameworkError& e) {
    throw framework::to_http_error(e);
  }
  // The user set these addresses on this machine: the token may go there even when the binding is
  // later read back from a file that travels with the repository.
  for (const std::string& address : addresses) core::confirm_host(address);
  // The response echoes the trimmed provider and the config as sent, next to the adapter's own
  // result.
  return Json{{"ok", true},
              {"slug", slug},
              {"provider", provider},
              {"config", body.config},
              {"required_secrets", connections::required_secret_names(kind, provider)},
              {"result", result}};
}

Json clear_binding(const OrchestratorDeps& deps, const BindingKind& binding, const std::string& slug) {
  // Clearing calls the same setter with nullopt for both provider and config, and maps framework
  // errors by the standard rule, unlike reads, which answer 404.
  auto adapter = active_framework(deps);
  try {
    ((*adapter).*binding.set)(slug, std::nullopt, std::nullopt);
  } catch (const FrameworkError& e) {
    throw framework::to_http_error(e);
  }
  return Json{{"ok", true}, {"slug", slug}, {"provider", nullptr}};
}

void register_binding_routes(http::Router& router, std::shared_ptr<const OrchestratorDeps> deps, const BindingKind& binding) {
  // For example, "/projects/{slug}/tracker" or "/projects/{slug}/vcs", one path each for GET, PUT
  // and DELETE.
  const std::string path = std::string("/projects/{slug}/") + binding.kind;
  router.get(path, [deps, &binding](const http::Request& r) {
    return http::Response::json(read_binding(*deps, binding, r.param("slug")));
  });
  router.put(path, [deps, &binding](const http::Request& r) {
    return http::Response::json(store_binding(*deps, binding, r.param("slug"), r));
  });
  router.del(path, [deps, &binding](const http::Request& r) {
    return http::Response::json(clear_binding(*deps, binding, r.param("slug")));
  });
}

}  // namespace

void register_integration_routes(http::Router& router, const OrchestratorDeps& deps) {
  // A const shared copy of the dependencies, kept alive by every binding handler that captures it.
  auto shared = std::make_shared<const OrchestratorDeps>(deps);
  router.get("/providers", [](const http::Request&) { return http::Response::json(connections::catalog()); });
  router.get("/providers/{kind}", [](const http::Request& r) {
    const std::string& kind = r.param("kind");
    // "llm" is accepted for listing providers, but only tracker and vcs get binding routes.
    if (kind != "tracker" && kind != "vcs" && kind != "llm")
      throw http::HttpError(400, "unknown provider kind '" + kind + "' (expected tracker|vcs|llm)");
    return http::Response::json(Json{{"kind", kind}, {"providers", connections::list_providers(kind)}});
  });
  register_binding_routes(router, shared, kTrackerBinding);
  register_binding_routes(router, shared, kVcsBinding);
}

}  // namespace corvantis::orchestrator
