// PRD import with its capability probe, and attachments:
//   GET  /prd-import/supported          what this build and machine can convert
//   POST /projects/{slug}/prd:import    multipart: file, mode ("replace"), auto_approve (false)
//   POST /projects/{slug}/uploads       multipart: file, purpose ("attachment"), mode ("merge"), auto_approve
//   GET  /uploads/extensions            the composer's PRD extensions and the size limit
//
// Uploads are parsed while they arrive; a file part keeps at most the limit plus one byte, so an
// oversized file is refused without being held whole.
#include <algorithm>
#include <memory>

#include "corvantis/account/identity.h"
#include "corvantis/core/files.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/framework_error.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/multipart.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"
#include "corvantis/orchestrator/prd_import.h"
#include "corvantis/orchestrator/routes.h"
#include "corvantis/orchestrator/upload_store.h"

namespace corvantis::orchestrator {
namespace {

using core::Json;

// The phase id looked up in the framework's phase list, whose artifact the import writes and whose
// status it records; kPrdAgent is the agent name passed with that status update.
constexpr const char* kPrdPhase = "prd";
constexpr const char* kPrdAgent = "pm";
// The extensions the composer sends to the PRD import rather than to the attachments.
const std::vector<std::string> kComposerPrdExtensions = {".md", ".pdf", ".txt", ".docx", ".markdown"};

// Fields read from an upload form; `file` points into the request's parsed parts, so the form must
// not outlive the request it was read from.
struct ImportForm {
  const http::MultipartPart* file = nullptr;
  std::string mode;
  bool auto_approve = false;
  std::string purpose;
};

// The form's fields, read with the coercion rules of JSON bodies; 422 lists every bad field.
ImportForm read_import_form(const http::Request& request, std::string_view default_mode, bool with_purpose) {
  http::Validator validator;
  Json fields = Json::object();
  const http::MultipartPart* file = nullptr;
  if (request.form) {
    for (const http::MultipartPart& part : request.form->parts) {
      // Only the first part named "file" is taken as the upload; other parts carrying a filename
      // never enter the field object, and of a repeated plain field only its first value is kept.
      if (part.name == "file" && !file) file = &part;
      else if (!part.filename && !fields.contains(part.name)) fields[part.name] = part.data;
    }
  }
  // Plain parts are gathered into a JSON object so that BodyReader applies the same coercion as
  // for JSON bodies, with errors located under ["body", <field>].
  http::BodyReader reader(fields, Json::array({"body"}), validator);
  ImportForm form;
  form.mode = reader.string_or("mode", default_mode);
  form.auto_approve = reader.bool_or("auto_approve", false);
  if (with_purpose) form.purpose = reader.string_or("purpose", "attachment");
  // A "file" part without a filename is a plain field sent under that name; its first 100 bytes
  // are echoed as the bad input, next to any other field error.
  if (!file)
    validator.add({"missing", Json::array({"body", "file"}), "Field required", nullptr, nullptr});
  else if (!file->filename)
    validator.add({"value_error", Json::array({"body", "file"}), "Input should be a file upload", file->data.substr(0, 100), nullptr});
  // Errors gathered above, file errors included, are reported together here.
  validator.finish();
  form.file = file;
  return form;
}

// Shared by both upload endpoints: the multipart parser is told the file limit, and
// check_upload_size reads the part's `exceeded` flag and size against that same limit.
http::RouteOptions upload_route_options() {
  http::RouteOptions options;
  options.multipart = http::MultipartLimits{};
  options.multipart->max_file_bytes = kMaxUploadBytes;
  return options;
}

void check_upload_size(const http::MultipartPart& file) {
  // For example, a file of exactly 26214400 bytes passes, while one byte more is refused with 413,
  // whether the parser flagged it or kept its size.
  if (file.exceeded || file.size > kMaxUploadBytes)
    throw http::HttpError(413, "file exceeds " + std::to_string(kMaxUploadBytes) + " bytes");
}

std::shared_ptr<framework::FrameworkAdapter> import_framework(const OrchestratorDeps& deps) {
  // Both an unset framework source and one returning null end the request with std::runtime_error,
  // not with an HttpError.
  auto adapter = deps.framework ? deps.framework() : nullptr;
  if (!adapter) throw std::runtime_error("no workflow framework is available");
  return adapter;
}

// Completing the PRD phase on import is an approval: only a user whose role may approve it.
void authorize_completion(const OrchestratorDeps& deps, framework::FrameworkAdapter& framework) {
  std::vector<framework::PhaseDescriptor> phases = framework.list_phases();
  auto phase = std::find_if(phases.begin(), phases.end(), [](const auto& p) { return p.id == kPrdPhase; });
  // When the PRD phase is not in the list or is not gated, no role is checked, so any caller may
  // auto-approve it.
  if (phase == phases.end() || !phase->gated) return;
  // The injected identity source comes first; the process-wide provider is the fallback.
  std::shared_ptr<account::IdentityProvider> identity = deps.identity ? deps.identity() : nullptr;
  if (!identity) identity = account::get_identity();
  try {
    identity->enforce(phase->required_approver_role);
  } catch (const account::IdentityError& e) {
    throw http::HttpError(e.status_code(), e.what());
  }
}

Json import_prd_upload(const OrchestratorDeps& deps, const std::string& slug, const ImportForm& form) {
  // Paths are resolved first, so an unknown project answers 404 before the upload is looked at;
  // size, emptiness and approval rights are then checked before anything is written.
  auto framework = import_framework(deps);
  std::string target, root;
  try {
    target = framework->phase_artifact_path(slug, kPrdPhase);
    root = framework->project_root(slug);
  } catch (const framework::FrameworkError& e) {
    throw http::HttpError(404, e.what());
  }
  check_upload_size(*form.file);
  if (form.file->data.empty()) throw http::HttpError(400, "empty upload");
  if (form.auto_approve) authorize_completion(deps, *framework);

  // The error_code overload keeps a failing stat from throwing; a root that cannot be read counts
  // as not a directory and answers 404.
  std::error_code missing;
  if (!std::filesystem::is_directory(root, missing))
    throw http::HttpError(404, "project directory '" + root + "' does not exist");
  // The artifact's folder may be a link carried by the repository: write only inside the project.
  std::optional<std::filesystem::path> confined = core::confine(root, target);
  if (!confined) throw http::HttpError(409, "the PRD artifact '" + target + "' leads outside the project");
  PrdImportResult result;
  try {
    // An upload without a filename passes "", which has no extension for import_prd to convert by.
    result = import_prd(*confined, form.file->filename.value_or(""), form.file->data, form.mode);
  } catch (const PrdImportError& e) {
    throw http::HttpError(e.status(), e.what());
  }

  // "completed" is recorded only when auto_approve was asked for and authorize_completion let it
  // through.
  const std::string status = form.auto_approve ? "completed" : "in_progress";
  Json phase{{"id", kPrdPhase}, {"status", status}, {"error", nullptr}};
  try {
    // The artifact path is recorded relative to the project root: with root "/p" and target
    // "/p/docs/prd.md" it is "docs/prd.md".
    std::string relative = std::filesystem::path(target).lexically_relative(root).generic_string();
    framework->set_phase_status(slug, kPrdPhase, framework::PhaseStatusUpdate{status, relative, kPrdAgent});
  } catch (const framework::FrameworkError& e) {
    // The PRD is already written at this point, so a failed status update is reported in
    // phase.error while ok stays true.
    phase["error"] = e.what();
  }
  return Json{{"ok", true},
              {"slug", slug},
              {"path", result.path},
              {"bytes_written", result.bytes_written},
              {"mode", result.mode},
              {"source_extension", result.source_extension},
              {"phase", phase}};
}

Json store_attachment(const OrchestratorDeps& deps, const std::string& slug, const http::MultipartPart& file) {
  // The usage entry is recorded before the project and size are checked, so refused uploads are
  // logged too; an empty content type is logged as null.
  deps.activity.usage("project.upload_attachment",
                      Json{{"slug", slug},
                           {"filename", file.filename.value_or("")},
                           {"content_type", file.content_type.empty() ? Json(nullptr) : Json(file.content_type)}});
  auto framework = import_framework(deps);
  std::string root;
  try {
    root = framework->project_root(slug);
  } catch (const framework::FrameworkError& e) {
    throw http::HttpError(404, e.what());
  }
  check_upload_size(file);
  AttachmentResult stored;
  try {
    // UploadError statuses from the store, such as 422 for empty content or 409 for an uploads
    // folder outside the project, are answered as they are.
    stored = write_attachment(root, file.filename.value_or(""), file.data, file.content_type);
  } catch (const UploadError& e) {
    throw http::HttpError(e.status(), e.what());
  }
  return Json{{"ok", true},
              {"slug", slug},
              {"purpose", "attachment"},
              {"id", stored.id},
              {"path", stored.path},
              {"rel_path", stored.rel_path},
              {"content_type", stored.content_type},
              {"bytes_written", stored.bytes_written}};
}

}  // namespace

void register_import_routes(http::Router& router, const OrchestratorDeps& deps) {
  // The dependencies are copied once into shared ownership, so each handler keeps them alive after
  // the caller's `deps` is gone.
  auto shared = std::make_shared<OrchestratorDeps>(deps);

  router.get("/prd-import/supported",
             [](const http::Request&) { return http::Response::json(Json{{"supported", supported_formats()}}); });

  router.get("/uploads/extensions", [](const http::Request&) {
    std::vector<std::string> extensions = kComposerPrdExtensions;
    // Sorted on each request, so clients get ".docx", ".markdown", ".md", ".pdf", ".txt" rather
    // than the declaration order.
    std::sort(extensions.begin(), extensions.end());
    return http::Response::json(Json{{"prd_extensions", extensions}, {"max_attachment_bytes", kMaxUploadBytes}});
  });

  router.post(
      "/projects/{slug}/prd:import",
      [shared](const http::Request& request) {
        // This endpoint reads no purpose field and replaces the PRD unless mode says otherwise.
        ImportForm form = read_import_form(request, "replace", false);
        return http::Response::json(import_prd_upload(*shared, request.param("slug"), form));
      },
      upload_route_options());

  router.post(
      "/projects/{slug}/uploads",
      [shared](const http::Request& request) {
        // Here mode defaults to "merge", so a PRD sent with purpose "prd" is appended to the
        // existing one unless mode says otherwise.
        ImportForm form = read_import_form(request, "merge", true);
        // Trimmed and lower-cased, so " PRD " goes to the PRD import and a blank purpose means an
        // attachment.
        std::string purpose = core::to_lower(core::trim(form.purpose));
        if (purpose.empty()) purpose = "attachment";
        if (purpose == "prd") return http::Response::json(import_prd_upload(*shared, request.param("slug"), form));
        if (purpose != "attachment")
          throw http::HttpError(400, "unsupported purpose '" + purpose + "'; expected attachment|prd");
        // Attachments ignore mode and auto_approve.
        return http::Response::json(store_attachment(*shared, request.param("slug"), *form.file));
      },
      upload_route_options());
}

}  // namespace corvantis::orchestrator
