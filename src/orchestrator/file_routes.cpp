// The project's files: the tree, reading and writing a file, and opening one in an editor. Every path
// a client gives is confined to the project root with links resolved; reads take regular files only
// and never more than the limit asked; writes replace the file atomically and keep its mode.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "corvantis/core/files.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"
#include "corvantis/core/utf8_cut.h"
#include "corvantis/framework/framework_error.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"
#include "files_launch.h"
#include "files_support.h"
#include "files_tree.h"

namespace corvantis::orchestrator {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The most a single read answers, whatever the client asks: the content travels inside a JSON answer.
constexpr long long kFileReadCeiling = 64LL * 1024 * 1024;

struct FileEditor {
  const char* key;
  const char* command;
};

constexpr FileEditor kFileEditors[] = {
    {"code", "code"},   {"vscode", "code"}, {"cursor", "cursor"}, {"subl", "subl"},         {"sublime", "subl"},
    {"nvim", "nvim"},   {"vim", "vim"},     {"zed", "zed"},       {"idea", "idea"},         {"webstorm", "webstorm"},
    {"pycharm", "pycharm"}};

// The project root and the client's path resolved inside it; 400 when the path leads outside.
struct ConfinedPath {
  fs::path root;
  fs::path path;
};

ConfinedPath file_confine(const OrchestratorDeps& deps, const std::string& slug, const std::string& path) {
  auto framework = active_framework(deps);
  fs::path root = canonical_project_root(*framework, slug);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw http::HttpError(404, "not found");
  auto resolved = core::confine(root, path);
  if (!resolved) throw http::HttpError(400, "path outside project root");
  return {root, *resolved};
}

http::Response list_tree(const OrchestratorDeps& deps, const http::Request& request) {
  http::Validator validator;
  http::QueryReader query(request, validator);
  const std::string subpath = query.string_or("subpath", ".");
  query.int_or("depth", 1);  // accepted; one level is listed
  const bool show_hidden = query.bool_or("show_hidden", false);
  validator.finish();

  ConfinedPath target = file_confine(deps, request.param("slug"), subpath);
  std::error_code ec;
  const fs::file_status status = fs::status(target.path, ec);
  if (!fs::exists(status)) throw http::HttpError(404, "not found");
  if (!fs::is_directory(status)) throw http::HttpError(400, "not a directory");
  std::string entries;
  try {
    entries = tree_entries_json(target.root, target.path, show_hidden);
  } catch (const std::system_error& e) {
    if (e.code().value() == EACCES || e.code().value() == EPERM) throw http::HttpError(403, "permission denied");
    throw;
  }
  std::string rel = target.path.lexically_relative(target.root).generic_string();
  if (rel == ".") rel.clear();
  http::Response response = http::Response::text(
      "{\"path\":" + core::dump_json(Json(rel)) + ",\"entries\":" + entries + "}", "application/json");
  return response;
}

http::Response read_project_file(const OrchestratorDeps& deps, const http::Request& request) {
  http::Validator validator;
  http::QueryReader query(request, validator);
  const std::string path = query.required_string("path");
  const long long max_bytes = query.int_or("max_bytes", 1000000);
  if (max_bytes < 0)
    validator.add({"greater_than_equal", Json::array({"query", "max_bytes"}), "Input should be greater than or equal to 0",
                   std::to_string(max_bytes), Json{{"ge", 0}}});
  validator.finish();

  ConfinedPath target = file_confine(deps, request.param("slug"), path);
  const auto limit = static_cast<std::size_t>(std::min(max_bytes, kFileReadCeiling));
  core::FilePrefix file;
  try {
    // One byte beyond the limit tells whether there is more, without reading it all.
    file = core::read_file_prefix(target.path, limit + 1);
  } catch (const std::system_error& e) {
    const int code = e.code().value();
    if (code == ENOENT || code == ENOTDIR || code == ELOOP) throw http::HttpError(404, "not found");
    throw;
  }
  if (!file.regular) throw http::HttpError(404, "not found");
  const bool truncated = file.data.size() > limit;
  // A character that the limit cuts in two is left out (the byte read beyond the limit tells).
  if (truncated) file.data.resize(limit == 0 ? 0 : core::utf8_cut(file.data, limit));
  const auto size = static_cast<long long>(file.size);
  if (!core::is_valid_utf8(file.data))
    return http::Response::json(Json{{"path", path}, {"binary", true}, {"size", size}});
  return http::Response::json(
      Json{{"path", path}, {"content", std::move(file.data)}, {"size", size}, {"truncated", truncated}, {"binary", false}});
}

http::Response write_project_file(const OrchestratorDeps& deps, const http::Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  const std::string path = body.required_string("path");
  const std::string content = body.required_string("content");
  validator.finish();

  ConfinedPath target = file_confine(deps, request.param("slug"), path);
  core::AtomicWriteOptions options;
  struct stat st {};
  if (::stat(target.path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file: " + path);
    options.mode = st.st_mode & 07777;
  }
  core::atomic_write(target.path, content, options);
  return http::Response::json(Json{{"path", path}, {"bytes", content.size()}});
}

// The editor's command when the key is known and the command is on PATH, else the system opener.
std::pair<std::string, std::optional<fs::path>> file_opener_for(const std::optional<std::string>& editor) {
  if (editor) {
    for (const auto& entry : kFileEditors) {
      if (*editor != entry.key) continue;
      if (auto found = core::which(entry.command)) return {entry.command, found};
    }
  }
#ifdef __APPLE__
  const std::string opener = "open";
#else
  const std::string opener = "xdg-open";
#endif
  return {opener, core::which(opener)};
}

http::Response open_external(const OrchestratorDeps& deps, const http::Request& request) {
  http::Validator validator;
  http::BodyReader body(request, validator);
  const std::string path = body.required_string("path");
  const std::optional<std::string> editor = body.optional_string("editor");
  validator.finish();

  ConfinedPath target = file_confine(deps, request.param("slug"), path);
  auto [command, program] = file_opener_for(editor);
  if (!program) throw http::HttpError(400, "editor not found on PATH: " + command);
  try {
    launch_detached(*program, {command, target.path.string()});
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) throw http::HttpError(400, "editor not found on PATH: " + command);
    throw http::HttpError(500, e.what());
  }
  return http::Response::json(Json{{"ok", true}, {"command", command}});
}

}  // namespace

void register_file_routes(http::Router& router, const OrchestratorDeps& deps) {
  auto shared = std::make_shared<OrchestratorDeps>(deps);
  router.add("GET", "/projects/{slug}/tree", [shared](const http::Request& r) { return list_tree(*shared, r); });
  router.add("GET", "/projects/{slug}/file", [shared](const http::Request& r) { return read_project_file(*shared, r); });
  router.add("PUT", "/projects/{slug}/file", [shared](const http::Request& r) { return write_project_file(*shared, r); });
  router.add("POST", "/projects/{slug}/open-external",
             [shared](const http::Request& r) { return open_external(*shared, r); });
  register_artifact_and_secret_routes(router, shared);
}

}  // namespace corvantis::orchestrator
