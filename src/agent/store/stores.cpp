/*
 * Holds one process-wide memory store, created lazily on the first get_store call and shared by
 * every caller until reset_store drops it. open_store picks the backend. With an index configured
 * from the environment it first builds an HTTP embedder. It returns an in-memory store when the
 * disable flag is set; otherwise it opens the SQLite file and falls back to memory, with a log
 * line, if that throws.
 */
#include "corvantis/agent/store/stores.h"

#include <mutex>

#include "corvantis/agent/store/in_memory_store.h"
#include "corvantis/agent/store/sqlite_checkpointer.h"
#include "corvantis/agent/store/sqlite_memory_store.h"
#include "corvantis/agent/store/store_paths.h"
#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "corvantis/net/http_client.h"

namespace corvantis::agent {
namespace {

std::mutex g_mutex;
std::shared_ptr<MemoryStore> g_store;

std::shared_ptr<MemoryStore> open_store() {
  std::optional<IndexConfig> index = index_config_from_env();
  std::shared_ptr<Embedder> embedder;
  if (index) embedder = std::make_shared<HttpEmbedder>(*index, net::CurlTransport::shared());
  if (core::Env::flag("CORVANTIS_DISABLE_PERSISTENT_MEMORY")) return std::make_shared<InMemoryStore>(index, embedder);
  try {
    return std::make_shared<SqliteMemoryStore>(memory_store_path(), index, embedder);
  } catch (const std::exception& e) {
    core::log_line(std::string("[checkpoint] persistent memory store unavailable, falling back: ") + e.what());
    return std::make_shared<InMemoryStore>(index, embedder);
  }
}

}  // namespace

std::shared_ptr<MemoryStore> get_store() {
  std::lock_guard lock(g_mutex);
  if (!g_store) g_store = open_store();
  return g_store;
}

void reset_store() {
  std::lock_guard lock(g_mutex);
  // Holders of the old pointer keep using that store; the next get_store opens a fresh one.
  g_store.reset();
}

void warm_up_stores() {
  get_checkpointer();
  get_store();
}

}  // namespace corvantis::agent
