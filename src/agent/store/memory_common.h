// What both memory stores share: namespace checks, the vectors of items and queries, and ranking.
// Pure functions plus a Vectorizer that only reads its embedder; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "corvantis/agent/store/memory_store.h"

namespace corvantis::agent {

// Throws std::invalid_argument unless every label is non-empty and free of '\x1f' (and, when
// `allow_empty` is false, there is at least one label).
void check_namespace(const Namespace& ns, bool allow_empty);
bool has_prefix(const Namespace& ns, const Namespace& prefix);

struct StoredItem {
  MemoryItem item;
  std::vector<float> vector;  // empty when the item has none
};

// Embeds item values and queries when the store has an index; logs and gives nothing on failure.
class Vectorizer {
 public:
  explicit Vectorizer(std::shared_ptr<Embedder> embedder) : embedder_(std::move(embedder)) {}
  bool enabled() const { return embedder_ != nullptr; }
  std::vector<float> for_value(const core::Json& value) const;
  std::vector<float> for_query(const std::string& query) const;

 private:
  std::shared_ptr<Embedder> embedder_;
};

// Orders and pages `candidates` for `search`. With a query and a query vector: cosine similarity,
// items without a vector last. With a query and no vector: number of query words found in the
// key and the value's JSON text (case-insensitive), items matching none left out. Without a query:
// most recently updated first.
std::vector<MemoryItem> rank(std::vector<StoredItem> candidates, const MemorySearch& search,
                             const std::vector<float>& query_vector);

// Sorted distinct namespaces, paged.
std::vector<Namespace> page_namespaces(std::vector<Namespace> all, std::size_t limit, std::size_t offset);

}  // namespace corvantis::agent
