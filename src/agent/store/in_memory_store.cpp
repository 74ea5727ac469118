/*
 * Keeps memory items in a map keyed by (namespace, key) under one mutex, each with an optional
 * embedding vector. Embedding runs before the lock is taken, so a slow embedder does not block
 * other callers. Search copies the matching entries under the lock and ranks them with the shared
 * rank after releasing it.
 */
#include "corvantis/agent/store/in_memory_store.h"

#include "corvantis/core/time.h"
#include "memory_common.h"

namespace corvantis::agent {

InMemoryStore::InMemoryStore(std::optional<IndexConfig> index, std::shared_ptr<Embedder> embedder)
    : index_(std::move(index)), embedder_(index_ ? std::move(embedder) : nullptr) {}

void InMemoryStore::put(const Namespace& ns, const std::string& key, const core::Json& value) {
  check_namespace(ns, false);
  std::vector<float> vector = Vectorizer(embedder_).for_value(value);  // outside the lock: may call out
  std::string now = core::iso_utc(core::now());
  std::lock_guard lock(mutex_);
  // created_at is set only when the key is first inserted. Later puts replace the value,
  // updated_at and the vector.
  auto [it, inserted] = items_.try_emplace({ns, key});
  Entry& entry = it->second;
  if (inserted) entry.item = MemoryItem{ns, key, {}, now, now, std::nullopt};
  entry.item.value = value;
  entry.item.updated_at = now;
  entry.vector = std::move(vector);
}

std::optional<MemoryItem> InMemoryStore::get(const Namespace& ns, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = items_.find({ns, key});
  if (it == items_.end()) return std::nullopt;
  return it->second.item;
}

void InMemoryStore::remove(const Namespace& ns, const std::string& key) {
  std::lock_guard lock(mutex_);
  items_.erase({ns, key});
}

std::vector<MemoryItem> InMemoryStore::search(const MemorySearch& search) {
  // An empty prefix is allowed here and matches every namespace.
  check_namespace(search.prefix, true);
  Vectorizer vectorizer(embedder_);
  std::vector<float> query_vector = search.query ? vectorizer.for_query(*search.query) : std::vector<float>();
  std::vector<StoredItem> candidates;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : items_) {
      if (has_prefix(id.first, search.prefix)) candidates.push_back({entry.item, entry.vector});
    }
  }
  return rank(std::move(candidates), search, query_vector);
}

std::vector<Namespace> InMemoryStore::list_namespaces(const Namespace& prefix, std::size_t limit, std::size_t offset) {
  std::vector<Namespace> all;
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : items_) {
    // Each item adds its namespace; page_namespaces sorts them and drops duplicates.
    if (has_prefix(id.first, prefix)) all.push_back(id.first);
  }
  return page_namespaces(std::move(all), limit, offset);
}

}  // namespace corvantis::agent
