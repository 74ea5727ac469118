/*
 * Builds the framework adapter named by CORVANTIS_FRAMEWORK (default bmad, any case) and gives
 * callers the cached instance until clear_adapter_cache empties the cache.
 */
#include "corvantis/framework/adapter_registry.h"

#include <mutex>
#include <stdexcept>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/bmad_adapter.h"

namespace corvantis::framework {
namespace {

std::mutex cache_mutex;
std::shared_ptr<FrameworkAdapter> cached;  // guarded by cache_mutex

std::shared_ptr<FrameworkAdapter> build_adapter() {
  const std::string name = core::to_lower(core::Env::get_or("CORVANTIS_FRAMEWORK", "bmad"));
  if (name == "bmad") return std::make_shared<BmadAdapter>();
  // Nothing is cached on failure, so the next call tries again.
  throw std::runtime_error("Unknown CORVANTIS_FRAMEWORK='" + name +
                           "'. Supported: bmad. Add new implementations under apps/desktop/backend/app/framework/.");
}

}  // namespace

std::shared_ptr<FrameworkAdapter> get_adapter() {
  {
    std::lock_guard lock(cache_mutex);
    if (cached) return cached;
  }
  // Built outside the lock: locating the tool touches the file system.
  auto adapter = build_adapter();
  std::lock_guard lock(cache_mutex);
  // Two threads may both build an adapter; the first one stored wins and the other is dropped.
  if (!cached) cached = std::move(adapter);
  return cached;
}

void clear_adapter_cache() {
  std::lock_guard lock(cache_mutex);
  cached.reset();
}

}  // namespace corvantis::framework
