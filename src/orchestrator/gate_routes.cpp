// Gates and sign-off: the gates awaiting approval, one gate's view, and the approval, which checks the
// approver's role, records the approval, completes the phase and, after the business sign-off, pushes
// the approved sprint plan to the project's tracker.
#include <cerrno>
#include <optional>
#include <system_error>
#include <string>

#include "corvantis/core/files.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/framework_error.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"
#include "corvantis/orchestrator/routes.h"
#include "corvantis/trackers/push.h"
#include "files_support.h"

namespace corvantis::orchestrator {
namespace {

using core::Json;

// Relative to the project root; sprint_plan_items passes it through core::confine before reading.
constexpr const char* kSprintPlanRel = "_bmad-output/sprint-plan.json";
// A plan is a few hundred items; a file far beyond that is not a plan and is not loaded.
constexpr std::size_t kSprintPlanLimit = 16 * 1024 * 1024;

struct GateApproveBody {
  std::string role;
  std::optional<std::string> notes;
  std::optional<std::string> user;
  // approve_gate treats an empty artifact_path the same as an absent one.
  std::optional<std::string> artifact_path;
};

GateApproveBody read_gate_approve_body(const http::Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  // All four fields are read before validator.finish(), which is where the problems collected from
  // the body surface.
  GateApproveBody out{body.required_string("role"), body.optional_string("notes"), body.optional_string("user"),
                      body.optional_string("artifact_path")};
  validator.finish();
  return out;
}

framework::PhaseDescriptor gate_phase(framework::FrameworkAdapter& framework, const std::string& id) {
  // A linear scan over the framework's phases that returns a copy of the match; an unknown id
  // answers 404.
  for (auto& phase : framework.list_phases())
    if (phase.id == id) return phase;
  throw http::HttpError(404, "unknown phase '" + id + "'");
}

// The first row of the status document's `phases` for `id`; an empty object when there is none.
Json gate_phase_row(const Json& status, const std::string& id) {
  // A malformed status document is tolerated and yields an empty row, so the gate view still
  // renders, with nulls.
  if (!status.is_object() || !status.contains("phases") || !status["phases"].is_array()) return Json::object();
  for (const Json& row : status["phases"])
    if (row.is_object() && row.contains("phase") && row["phase"] == id) return row;
  return Json::object();
}

// A missing key becomes JSON null, so gate_view always has every field.
Json gate_row_value(const Json& row, const char* key) { return row.contains(key) ? row[key] : Json(nullptr); }

// Null, "", false, 0, and an empty array or object are all false; so a row whose artifact_path is
// "" falls back to the phase's artifact_rel.
bool gate_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  return !value.empty();
}

Json gate_view(const std::string& slug, const framework::PhaseDescriptor& phase, const Json& row) {
  Json artifact_path = gate_row_value(row, "artifact_path");
  return Json{{"slug", slug},
              {"phase", phase.id},
              {"required_role", phase.required_approver_role},
              {"gated", phase.gated},
              {"artifact_rel", phase.artifact_rel},
              {"status", gate_row_value(row, "status")},
              {"started_at", gate_row_value(row, "started_at")},
              {"completed_at", gate_row_value(row, "completed_at")},
              {"approved_by", gate_row_value(row, "approved_by")},
              {"artifact_path", gate_truthy(artifact_path) ? artifact_path : Json(phase.artifact_rel)}};
}

Json push_refused(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }

// The plan's items, or the reason there are none to push. The file comes with the repository: it is
// read only inside the project, only when it is a regular file, and never beyond the limit.
std::optional<Json> sprint_plan_items(const std::filesystem::path& root, std::string& reason) {
  // The fixed relative path can still be refused if a link inside the project leads outside the
  // root.
  const auto path = core::confine(root, kSprintPlanRel);
  if (!path) {
    reason = "sprint-plan.json unreadable: path outside project root";
    return std::nullopt;
  }
  core::FilePrefix file;
  try {
    // One byte beyond the limit is asked for, so a data size above kSprintPlanLimit proves the
    // file is larger than 16 MiB.
    file = core::read_file_prefix(*path, kSprintPlanLimit + 1);
  } catch (const std::system_error& e) {
    reason = e.code().value() == ENOENT ? "sprint-plan.json not found; no auto-push triggered"
                                        : std::string("sprint-plan.json unreadable: ") + e.what();
    return std::nullopt;
  }
  if (!file.regular) {
    reason = "sprint-plan.json unreadable: not a regular file";
    return std::nullopt;
  }
  if (file.data.size() > kSprintPlanLimit) {
    reason = "sprint-plan.json unreadable: larger than 16 MiB";
    return std::nullopt;
  }
  if (!core::is_valid_utf8(file.data)) {
    reason = "sprint-plan.json unreadable: 'utf-8' codec can't decode the file";
    return std::nullopt;
  }
  Json document = core::parse_json_or_discarded(file.data);
  if (document.is_discarded()) {
    reason = "sprint-plan.json unreadable: not valid JSON";
    return std::nullopt;
  }
  // Only an object with a non-empty array under "items" counts as a plan; a top-level array is
  // refused.
  Json items = document.is_object() && document.contains("items") ? document["items"] : Json(nullptr);
  if (!items.is_array() || items.empty()) {
    reason = "sprint-plan.json has no items[]";
    return std::nullopt;
  }
  return items;
}

// The push after the business sign-off. Expected problems come back as {ok: false, reason}; anything
// else escapes to the caller.
Json push_after_signoff(const OrchestratorDeps& deps, framework::FrameworkAdapter& framework, const std::string& slug) {
  std::filesystem::path root;
  try {
    // The framework's root is used as given, not canonicalised, and a FrameworkError here becomes
    // a refusal rather than an HTTP error.
    root = framework.project_root(slug);
  } catch (const framework::FrameworkError& e) {
    return push_refused(std::string("project_root failed: ") + e.what());
  }
  std::string reason;
  std::optional<Json> items = sprint_plan_items(root, reason);
  if (!items) return push_refused(reason);
  // The registry injected in deps wins; without one, the shared registry is used.
  const trackers::TrackerRegistry& registry = deps.trackers ? *deps.trackers : trackers::TrackerRegistry::shared();
  Json result;
  try {
    result = trackers::push_to_tracker(slug, *items, false, registry, framework);
  } catch (const trackers::TrackerError& e) {
    return push_refused(std::string("push failed: ") + e.what());
  }
  const Json& errors = result.contains("errors") ? result["errors"] : Json::array();
  // A reason is filled in only when the push reports failure (or no "ok" at all), lists errors,
  // and gave no reason of its own. Three errors, the first being {"error":"timeout"}, give "3
  // item(s) failed; first: timeout".
  if (result.value("ok", false) == false && errors.is_array() && !errors.empty() && !result.contains("reason")) {
    std::string first = errors[0].is_object() && errors[0].contains("error") && errors[0]["error"].is_string()
                            ? errors[0]["error"].get<std::string>()
                            : "";
    result["reason"] = std::to_string(errors.size()) + " item(s) failed; first: " + (first.empty() ? "unknown" : first);
  }
  return result;
}

Json approve_gate(const OrchestratorDeps& deps, const std::string& slug, const std::string& phase_id,
                  const GateApproveBody& body) {
  // The checks run in order: unknown phase 404, ungated phase 400, wrong role 403, then the
  // identity provider's own status. Nothing is recorded before all of them pass.
  auto framework = active_framework(deps);
  const framework::PhaseDescriptor phase = gate_phase(*framework, phase_id);
  if (!phase.gated) throw http::HttpError(400, "phase '" + phase_id + "' is not gated");
  // The role is trimmed and lower-cased before the exact comparison, so " QA " is compared as
  // "qa".
  const std::string role = core::to_lower(core::trim(body.role));
  if (role != phase.required_approver_role)
    throw http::HttpError(403, "phase '" + phase_id + "' requires role '" + phase.required_approver_role + "'; got '" +
                                   role + "'");
  auto identity = active_identity(deps);
  try {
    identity->enforce(role);
  } catch (const account::IdentityError& e) {
    throw http::HttpError(e.status_code(), e.what());
  }

  std::string user(core::trim(body.user.value_or("")));
  // A blank or missing user falls back to the signed-in identity's email.
  if (user.empty()) user = identity->current_user().email();
  const std::string artifact_path =
      body.artifact_path && !body.artifact_path->empty() ? *body.artifact_path : phase.artifact_rel;

  Json approval;
  try {
    // If recording fails, the request fails with the mapped HTTP error and the phase status is
    // left untouched.
    approval = framework->record_approval(slug, phase_id,
                                          framework::ApprovalRequest{role, user, body.notes, artifact_path});
  } catch (const framework::FrameworkError& e) {
    throw framework::to_http_error(e);
  }
  Json transition_error = nullptr;
  // A failed status change does not fail the request: the approval is already recorded, and the
  // error travels back in phase_transition_error.
  try {
    framework->set_phase_status(slug, phase_id, framework::PhaseStatusUpdate{"completed", artifact_path, phase.persona_rel});
  } catch (const framework::FrameworkError& e) {
    transition_error = e.what();
  }

  Json answer{{"ok", true},         {"slug", slug},         {"phase", phase_id},
              {"role", role},       {"user", user},         {"artifact_path", artifact_path},
              {"approval", approval}, {"phase_transition_error", transition_error}};
  const Json properties{{"slug", slug}, {"phase", phase_id}, {"role", role}};
  // gate_approved is always emitted; phase_completed is emitted only when the transition
  // succeeded.
  deps.activity.event("gate_approved", properties);
  if (transition_error.is_null()) deps.activity.event("phase_completed", properties);

  // Only the business sign-off pushes to the tracker. Any exception is folded into tracker_push,
  // so the approval still answers ok.
  if (phase_id == "business_signoff") {
    try {
      answer["tracker_push"] = push_after_signoff(deps, *framework, slug);
    } catch (const std::exception& e) {
      answer["tracker_push"] = Json{{"ok", false}, {"error", e.what()}};
    }
  }
  return answer;
}

}  // namespace

void register_gate_routes(http::Router& router, const OrchestratorDeps& deps) {
  // The dependencies are copied once into a shared_ptr that each route's lambda keeps alive.
  auto shared = std::make_shared<OrchestratorDeps>(deps);

  router.add("GET", "/projects/{slug}/gates", [shared](const http::Request& request) {
    // active_framework sits outside the try, so its runtime_error is not mapped and escapes as an
    // internal error.
    auto framework = active_framework(*shared);
    try {
      Json gates = Json::array();
      for (auto& gate : framework->list_gates(request.param("slug"))) gates.push_back(std::move(gate));
      return http::Response::json(gates);
    } catch (const framework::FrameworkError& e) {
      throw framework::to_http_error(e);
    }
  });

  router.add("GET", "/projects/{slug}/gates/{phase}", [shared](const http::Request& request) {
    const std::string& slug = request.param("slug");
    auto framework = active_framework(*shared);
    const framework::PhaseDescriptor phase = gate_phase(*framework, request.param("phase"));
    Json status;
    try {
      status = framework->get_project_status(slug);
    } catch (const framework::FrameworkError& e) {
      throw framework::to_http_error(e);
    }
    // A phase with no row in the status document still answers, with null status fields.
    return http::Response::json(gate_view(slug, phase, gate_phase_row(status, phase.id)));
  });

  router.add("POST", "/projects/{slug}/gates/{phase}/approve", [shared](const http::Request& request) {
    // The body is validated before any framework call, so a malformed request fails without
    // touching the project.
    GateApproveBody body = read_gate_approve_body(request);
    return http::Response::json(approve_gate(*shared, request.param("slug"), request.param("phase"), body));
  });
}

}  // namespace corvantis::orchestrator
