/*
 * Maps a project slug to the slug plus its local root path. An empty slug gives neither value. A
 * failing status lookup keeps the slug but gives no root. Otherwise `local_path` is read from
 * status["project"] first, then from the status top level, and an empty string counts as absent.
 */
#include "corvantis/agent/chat_routes.h"

namespace corvantis::agent {

using core::Json;

namespace {

OptionalText local_path_of(const Json& holder) {
  if (!holder.is_object()) return std::nullopt;
  auto it = holder.find("local_path");
  if (it == holder.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ProjectPair resolve_project(framework::FrameworkAdapter& adapter, const std::string& slug) {
  if (slug.empty()) return {std::nullopt, std::nullopt};
  Json status;
  try {
    status = adapter.get_project_status(slug);
  } catch (...) {
    return {slug, std::nullopt};
  }
  OptionalText root = status.is_object() ? local_path_of(status.value("project", Json())) : std::nullopt;
  if (!root) root = local_path_of(status);
  return {slug, root};
}

}  // namespace corvantis::agent
