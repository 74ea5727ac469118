// The project lifecycle: health, the home directory, listing and status, creation (plain and
// streamed), takeover of a directory or a repository, deletion, classification, provisioning, the
// doctor, upgrades and deployment records.
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "corvantis/core/env.h"
#include "corvantis/framework/framework_error.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"
#include "corvantis/orchestrator/routes.h"
#include "corvantis/vcs/clone_url.h"

namespace corvantis::orchestrator {
namespace {

using core::Json;
using framework::FrameworkError;

// An absent value becomes JSON null instead of a missing key, so response and activity payloads
// always carry the field.
Json lifecycle_nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The adapter is resolved on every call through the deps factory. A missing factory and a factory
// returning null both raise a plain runtime_error, so every route fails the same way when no
// framework is set up.
std::shared_ptr<framework::FrameworkAdapter> lifecycle_adapter(const OrchestratorDeps& deps) {
  auto adapter = deps.framework ? deps.framework() : nullptr;
  if (!adapter) throw std::runtime_error("no workflow framework is available");
  return adapter;
}

// A declared optional string with a default: absent gives `fallback`, an explicit null gives nullopt.
std::optional<std::string> lifecycle_string_or_null(http::BodyReader& body, std::string_view key, std::string_view fallback) {
  // Presence is checked on the raw JSON because optional_string alone cannot tell a missing key
  // from an explicit null. For example, {} gives "minimal" here while {"preset": null} gives
  // nullopt.
  if (!body.json().contains(key)) return std::string(fallback);
  return body.optional_string(key);
}

// The optional project tier, 1 to 3 inclusive.
std::optional<long long> read_tier(http::BodyReader& body, http::Validator& validator) {
  // An out-of-range tier is recorded on the validator but still returned; the caller's
  // validator.finish() is what rejects the request.
  std::optional<long long> tier = body.optional_int("tier");
  if (!tier) return tier;
  // Tier 0 adds a greater_than_equal issue with {"ge": 1}, tier 4 adds a less_than_equal issue
  // with {"le": 3}, and tiers 1 to 3 add nothing.
  if (*tier < 1)
    validator.add({"greater_than_equal", Json::array({"body", "tier"}), "Input should be greater than or equal to 1",
                   body.json()["tier"], Json{{"ge", 1}}});
  else if (*tier > 3)
    validator.add({"less_than_equal", Json::array({"body", "tier"}), "Input should be less than or equal to 3",
                   body.json()["tier"], Json{{"le", 3}}});
  return tier;
}

framework::CreateProjectOptions read_init_request(const http::Request& request) {
  // Every reader reports into this one validator, and finish() runs only after all fields are
  // read, so a single rejection lists every bad field at once.
  http::Validator validator;
  http::BodyReader body(request, validator);
  framework::CreateProjectOptions o;
  o.path = body.required_string("path");
  o.name = body.required_string("name");
  o.client = body.optional_string("client");
  o.tier = read_tier(body, validator);
  o.preset = lifecycle_string_or_null(body, "preset", "minimal");
  o.with_mcps = body.optional_string_list("with_mcps");
  o.without_mcps = body.optional_string_list("without_mcps");
  o.github_repo = body.optional_string("github_repo");
  // Defaults apply when the key is absent: git_init is true, starter is false, and preset (above)
  // is "minimal".
  o.git_init = body.bool_or("git_init", true);
  o.starter = body.bool_or("starter", false);
  o.description = body.optional_string("description");
  validator.finish();
  return o;
}

framework::TakeoverOptions read_takeover_request(const http::Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  framework::TakeoverOptions o;
  // Neither path nor repo is required here, so a body may carry either one, both or neither.
  o.path = body.optional_string("path");
  o.repo = body.optional_string("repo");
  o.name = body.required_string("name");
  o.client = body.optional_string("client");
  // Takeover uses "auto" as its preset default, unlike creation's "minimal".
  o.preset = lifecycle_string_or_null(body, "preset", "auto");
  o.tier = read_tier(body, validator);
  validator.finish();
  return o;
}

framework::DeployOptions read_deploy_request(const http::Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  framework::DeployOptions o;
  o.env = body.required_string("env");
  o.target = body.optional_string("target");
  o.url = body.optional_string("url");
  o.sha = body.optional_string("sha");
  // The deploy status defaults to "succeeded" when the key is absent; an explicit null stays
  // nullopt.
  o.status = lifecycle_string_or_null(body, "status", "succeeded");
  o.notes = body.optional_string("notes");
  validator.finish();
  return o;
}

// The pre-flight runs only for HTTPS addresses on GitHub; a failure answers 422 before the tool runs.
void check_clone_reachable(const std::optional<std::string>& repo) {
  // A missing, empty or non-GitHub-HTTPS repository skips the pre-flight and goes to the tool
  // unchecked.
  if (!repo || repo->empty() || !vcs::looks_like_github_https(*repo)) return;
  vcs::PreflightResult result = vcs::preflight_clone(*repo);
  if (result.ok) return;
  // An empty or absent stderr falls back to a fixed message, while the code, hint and stderr
  // fields are still sent, as null when absent.
  const std::string error = result.stderr_text.value_or("");
  throw http::HttpError(422, Json{{"error", error.empty() ? "clone pre-flight failed" : error},
                                  {"code", lifecycle_nullable(result.code)},
                                  {"hint", lifecycle_nullable(result.hint)},
                                  {"stderr", lifecycle_nullable(result.stderr_text)}});
}

// A failed takeover, with what git and the tool said scrubbed of the token and of URL credentials.
http::HttpError takeover_error(const FrameworkError& e, const std::optional<std::string>& repo) {
  // The secrets to scrub come from the clone access for this repository; with no repository an
  // empty string is passed.
  const std::vector<std::string> secrets = vcs::clone_access(repo.value_or("")).secrets;
  auto scrub = [&](const Json& value) {
    // Only string values are scrubbed; other JSON types pass through unchanged.
    return value.is_string() ? Json(vcs::scrub_secrets(value.get<std::string>(), secrets)) : value;
  };
  const std::string message = vcs::scrub_secrets(e.what(), secrets);
  // Without details, the error keeps the framework's usual status and carries only the scrubbed
  // message.
  if (!e.details()) return http::HttpError(framework::http_status_for(e), message);
  const Json& details = *e.details();
  auto field = [&](const char* key) { return details.contains(key) ? scrub(details[key]) : Json(nullptr); };
  const Json code = field("code");
  // The code counts as present when it is a non-empty string or any non-null non-string value. So
  // a "" or null code keeps the mapped status, while any non-empty string code forces 422.
  const bool has_code = code.is_string() ? !code.get<std::string>().empty() : !code.is_null();
  return http::HttpError(has_code ? 422 : framework::http_status_for(e),
                         Json{{"error", message}, {"code", code}, {"hint", field("hint")}, {"stderr", field("stderr")}});
}

// Runs `work` under the standard FrameworkError mapping.
template <typename Work>
auto lifecycle_call(Work&& work) {
  // Only FrameworkError is translated; any other exception propagates unchanged.
  try {
    return work();
  } catch (const FrameworkError& e) {
    throw framework::to_http_error(e);
  }
}

// Accepts any iterable whose elements framework::to_json takes; an empty range gives [].
Json lifecycle_records(const auto& records) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(framework::to_json(record));
  return out;
}

// Streams a creation. A watcher asks the adapter to stop as soon as the client is gone, which kills
// the tool at once instead of at its next line of output.
void stream_creation(framework::FrameworkAdapter& adapter, const framework::CreateProjectOptions& options,
                     http::SseStream& stream) {
  // The watcher polls the stream every 50 ms. The jthread is declared after `cancel`, so it is
  // destroyed first: its destructor requests `finished` and joins before `cancel` goes away,
  // whether creation returns or throws.
  std::stop_source cancel;
  std::jthread watcher([&stream, &cancel](std::stop_token finished) {
    while (!finished.stop_requested())
      if (stream.wait_closed(std::chrono::milliseconds(50))) {
        cancel.request_stop();
        return;
      }
  });
  auto relay = [&stream](const std::string& event, const Json& data) {
    // String payloads are wrapped as {"text": ...} so each event's data is an object, and the
    // result of send is returned to the adapter.
    return stream.send(event, data.is_string() ? Json{{"text", data}} : data);
  };
  try {
    adapter.create_project_stream(options, relay, cancel.get_token());
  } catch (const FrameworkError& e) {
    // A FrameworkError ends the stream with a "done" event carrying the message rather than an
    // HTTP error status; other exceptions propagate.
    stream.send("done", Json{{"error", e.what()}});
  }
}

void register_project_reads(http::Router& router, std::shared_ptr<const OrchestratorDeps> deps) {
  // Health resolves the adapter, so with no framework it throws instead of answering ok.
  router.get("/health", [deps](const http::Request&) {
    auto adapter = lifecycle_adapter(*deps);
    return http::Response::json(Json{{"ok", true}, {"framework", adapter->name()}, {"bin", lifecycle_nullable(adapter->bin_path())}});
  });

  router.get("/system/home", [](const http::Request&) {
    // HOME wins, then USERPROFILE, else an empty string; projects_dir reports the same value.
    std::string home = core::Env::get("HOME").value_or(core::Env::get("USERPROFILE").value_or(""));
    return http::Response::json(Json{{"home", home}, {"projects_dir", home}});
  });

  router.get("/projects", [deps](const http::Request& request) {
    http::Validator validator;
    http::QueryReader query(request, validator);
    framework::ProjectFilter filter;
    filter.awaiting_approval = query.bool_or("awaiting_approval", false);
    filter.client = query.optional_string("client");
    filter.preset = query.optional_string("preset");
    // The query is validated before the adapter is resolved, so a bad query is rejected even when
    // no framework is available.
    validator.finish();
    auto adapter = lifecycle_adapter(*deps);
    return http::Response::json(lifecycle_records(lifecycle_call([&] { return adapter->list_projects(filter); })));
  });

  router.get("/projects/{slug}/status", [deps](const http::Request& request) {
    auto adapter = lifecycle_adapter(*deps);
    return http::Response::json(lifecycle_call([&] { return adapter->get_project_status(request.param("slug")); }));
  });

  router.get("/projects/{slug}/doctor", [deps](const http::Request& request) {
    auto adapter = lifecycle_adapter(*deps);
    return http::Response::json(lifecycle_records(lifecycle_call([&] { return adapter->doctor(request.param("slug")); })));
  });
}

void register_project_creation(http::Router& router, std::shared_ptr<const OrchestratorDeps> deps) {
  router.post("/projects", [deps](const http::Request& request) {
    framework::CreateProjectOptions options = read_init_request(request);
    // Usage is recorded before the adapter call, so it is logged even when creation fails. The
    // project_created event follows only on success and carries the created slug.
    deps->activity.usage("project.create", Json{{"name", options.name},
                                                {"preset", lifecycle_nullable(options.preset)},
                                                {"client", lifecycle_nullable(options.client)}});
    auto adapter = lifecycle_adapter(*deps);
    framework::Project project = lifecycle_call([&] { return adapter->create_project(options); });
    deps->activity.event("project_created", Json{{"slug", project.slug},
                                                 {"preset", lifecycle_nullable(options.preset)},
                                                 {"client", lifecycle_nullable(options.client)}});
    return http::Response::json(framework::to_json(project));
  });

  router.sse("POST", "/projects:create-stream", [deps](const http::Request& request, http::SseStream& stream) {
    framework::CreateProjectOptions options = read_init_request(request);
    auto adapter = lifecycle_adapter(*deps);
    stream_creation(*adapter, options, stream);
  });

  router.post("/projects:takeover", [deps](const http::Request& request) {
    framework::TakeoverOptions options = read_takeover_request(request);
    auto adapter = lifecycle_adapter(*deps);
    // The pre-flight runs after validation and before the tool, so an unreachable repository
    // answers 422 without starting a takeover.
    check_clone_reachable(options.repo);
    try {
      return http::Response::json(adapter->takeover_project(options));
    } catch (const FrameworkError& e) {
      // A local catch replaces lifecycle_call here so that messages and details are scrubbed of
      // credentials before reaching the client.
      throw takeover_error(e, options.repo);
    }
  });
}

void register_project_changes(http::Router& router, std::shared_ptr<const OrchestratorDeps> deps) {
  router.del("/projects/{slug}", [deps](const http::Request& request) {
    http::Validator validator;
    http::QueryReader query(request, validator);
    const bool purge = query.bool_or("purge_files", false);
    validator.finish();
    const std::string& slug = request.param("slug");
    auto adapter = lifecycle_adapter(*deps);
    Json result = lifecycle_call([&] { return adapter->delete_project(slug, purge); });
    // An explicit "deleted": false maps to 404. Any other object result is merged into {"ok":
    // true}, so its keys can override ok, while a non-object result yields just {"ok": true}.
    if (result.is_object() && result.contains("deleted") && result["deleted"] == false)
      throw http::HttpError(404, "no project '" + slug + "'");
    Json answer{{"ok", true}};
    if (result.is_object()) answer.update(result);
    return http::Response::json(answer);
  });

  router.post("/projects/{slug}/classify", [deps](const http::Request& request) {
    auto adapter = lifecycle_adapter(*deps);
    return http::Response::json(lifecycle_call([&] { return adapter->classify_project(request.param("slug")); }));
  });

  router.post("/projects/{slug}/provision", [deps](const http::Request& request) {
    http::Validator validator;
    http::BodyReader body(request, validator);
    // An absent or null preset is passed to the adapter as nullopt.
    std::optional<std::string> preset = body.optional_string("preset");
    validator.finish();
    auto adapter = lifecycle_adapter(*deps);
    return http::Response::json(framework::to_json(lifecycle_call([&] { return adapter->provision(request.param("slug"), preset); })));
  });

  router.post("/projects/{slug}/upgrade", [deps](const http::Request& request) {
    http::Validator validator;
    http::QueryReader query(request, validator);
    std::optional<std::string> version = query.optional_string("framework_version");
    std::optional<std::string> alias = query.optional_string("bmad_version");
    validator.finish();
    // A non-empty framework_version wins; otherwise a non-empty bmad_version is used. For example,
    // framework_version "" with bmad_version "6" passes "6", and both empty pass nullopt.
    if (!version || version->empty()) version = alias && !alias->empty() ? alias : std::nullopt;
    auto adapter = lifecycle_adapter(*deps);
    return http::Response::json(lifecycle_call([&] { return adapter->upgrade(request.param("slug"), version); }));
  });

  router.post("/projects/{slug}/deploy", [deps](const http::Request& request) {
    framework::DeployOptions options = read_deploy_request(request);
    const std::string& slug = request.param("slug");
    deps->activity.usage("deploy.run", Json{{"project_id", slug},
                                            {"env", lifecycle_nullable(options.env)},
                                            {"target", lifecycle_nullable(options.target)}});
    auto adapter = lifecycle_adapter(*deps);
    // The adapter's result is discarded, so a successful deploy always answers {"ok": true}; usage
    // was logged before the call either way.
    lifecycle_call([&] { return adapter->deploy(slug, options); });
    return http::Response::json(Json{{"ok", true}});
  });
}

}  // namespace

void register_lifecycle_routes(http::Router& router, const OrchestratorDeps& deps) {
  // The deps are copied once into a shared_ptr captured by every route lambda, so the handlers do
  // not depend on the caller's object outliving registration.
  auto shared = std::make_shared<const OrchestratorDeps>(deps);
  register_project_reads(router, shared);
  register_project_creation(router, shared);
  register_project_changes(router, shared);
}

}  // namespace corvantis::orchestrator
