/*
 * Maps executor names to factories that build a new executor on each request, with "graph"
 * registered at construction as the default. Names are trimmed and lower-cased both when
 * registering and when looking up. The mutex guards the map across all three methods.
 */
#include "corvantis/agent/executor.h"
#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

namespace {

constexpr const char* kDefaultExecutor = "graph";

std::string registry_key(std::string_view name) { return core::to_lower(core::trim(name)); }

}  // namespace

ExecutorRegistry::ExecutorRegistry(ExecutorFactory graph_factory) {
  factories_.emplace(kDefaultExecutor, std::move(graph_factory));
}

std::unique_ptr<ExecutorAdapter> ExecutorRegistry::get_executor(const std::optional<std::string>& name) const {
  // An absent or empty name falls back to CORVANTIS_EXECUTOR, then to "graph". An unknown key logs
  // the known names and uses "graph" instead.
  std::string key = registry_key(name && !name->empty() ? *name : core::Env::get_or("CORVANTIS_EXECUTOR", kDefaultExecutor));
  ExecutorFactory factory;
  {
    std::lock_guard lock(mutex_);
    auto found = factories_.find(key);
    if (found == factories_.end()) {
      std::vector<std::string> known;
      for (const auto& entry : factories_) known.push_back("'" + entry.first + "'");
      core::log_stderr_line("[executor] unknown CORVANTIS_EXECUTOR='" + key + "'; falling back to '" +
                            kDefaultExecutor + "' (known: [" + core::join(known, ", ") + "])");
      found = factories_.find(kDefaultExecutor);
    }
    factory = found->second;
  }
  // The factory is copied out and called after the lock is released, so building an executor never
  // holds the registry lock.
  return factory();
}

void ExecutorRegistry::register_executor(const std::string& name, ExecutorFactory factory) {
  std::lock_guard lock(mutex_);
  // Registering an existing name, including "graph", replaces its factory.
  factories_[registry_key(name)] = std::move(factory);
}

std::vector<std::string> ExecutorRegistry::list_executors() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& entry : factories_) keys.push_back(entry.first);
  return keys;
}

}  // namespace corvantis::agent
