/*
 * Turns the orchestrator's dependencies into usable objects. active_framework and active_identity
 * call the optional factories in OrchestratorDeps, and canonical_project_root asks the framework
 * for a project's root, turns framework errors into HTTP errors and canonicalises the result.
 */
#include "files_support.h"

#include <stdexcept>

#include "corvantis/framework/framework_error.h"

namespace corvantis::orchestrator {

std::shared_ptr<framework::FrameworkAdapter> active_framework(const OrchestratorDeps& deps) {
  auto adapter = deps.framework ? deps.framework() : nullptr;
  if (!adapter) throw std::runtime_error("no workflow framework is available");
  return adapter;
}

std::shared_ptr<account::IdentityProvider> active_identity(const OrchestratorDeps& deps) {
  auto provider = deps.identity ? deps.identity() : nullptr;
  // A missing factory and a factory that returns null both fall back to account::get_identity().
  return provider ? provider : account::get_identity();
}

std::filesystem::path canonical_project_root(framework::FrameworkAdapter& framework, const std::string& slug,
                                             int not_found_status) {
  std::string root;
  try {
    root = framework.project_root(slug);
  } catch (const framework::FrameworkError& e) {
    if (not_found_status != 0) throw http::HttpError(not_found_status, e.what());
    throw framework::to_http_error(e);
  }
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(root), ec);
  // If canonicalising fails, the root string comes back exactly as the framework gave it, and no
  // error is raised.
  return ec ? std::filesystem::path(root) : canonical;
}

}  // namespace corvantis::orchestrator
