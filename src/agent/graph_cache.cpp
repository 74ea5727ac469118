/*
 * Caches one compiled graph per (project id, project root) pair, built from the shared deps on
 * first request and dropped together by clear().
 */
#include "corvantis/agent/graph_cache.h"

namespace corvantis::agent {

std::shared_ptr<CompiledGraph> GraphCache::get_graph(const OptionalText& project_id, const OptionalText& project_root) {
  Key key{project_id, project_root};
  {
    std::lock_guard lock(mutex_);
    if (auto found = graphs_.find(key); found != graphs_.end()) return found->second;
  }
  // Built without holding the lock; two callers that miss the same key each build one, and the
  // later store wins.
  auto graph = build_graph(project_id, project_root);
  std::lock_guard lock(mutex_);
  graphs_[key] = graph;
  return graph;
}

std::shared_ptr<CompiledGraph> GraphCache::build_graph(const OptionalText& project_id,
                                                       const OptionalText& project_root) const {
  return std::make_shared<CompiledGraph>(deps_, project_id, project_root);
}

void GraphCache::clear() {
  std::lock_guard lock(mutex_);
  graphs_.clear();
}

}  // namespace corvantis::agent
