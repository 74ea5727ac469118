// Compiled graphs per project, keyed by (project id, project root), either of which may be null. A
// graph is built on first use and kept until clear(); a turn already running keeps the graph it
// started with.
//
// Thread-safe. The mutex is held only for the map lookup and insert, never while a graph is built,
// so two simultaneous first uses of one project may both build; the one stored last stays.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "corvantis/agent/graph.h"

namespace corvantis::agent {

class GraphCache {
 public:
  explicit GraphCache(GraphDeps deps) : deps_(std::move(deps)) {}
  GraphCache(const GraphCache&) = delete;
  GraphCache& operator=(const GraphCache&) = delete;

  // The cached graph for the pair, built and stored on first use. Throws what building throws (no
  // model could be chosen); nothing is stored then.
  std::shared_ptr<CompiledGraph> get_graph(const OptionalText& project_id, const OptionalText& project_root);
  // A freshly built graph, not stored.
  std::shared_ptr<CompiledGraph> build_graph(const OptionalText& project_id, const OptionalText& project_root) const;
  // Forgets every graph (settings and MCP configuration changes).
  void clear();

 private:
  using Key = std::pair<OptionalText, OptionalText>;
  const GraphDeps deps_;
  std::mutex mutex_;
  std::map<Key, std::shared_ptr<CompiledGraph>> graphs_;
};

}  // namespace corvantis::agent
