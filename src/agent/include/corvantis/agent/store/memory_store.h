// The long-term memory store: JSON values filed under a namespace (a tuple of strings) and a key,
// searchable within a namespace prefix. Without an embeddings index, a search with a query ranks the
// items by how many of the query's words they contain; with one, every stored item also gets a vector
// and a query is ranked by cosine similarity. Values are never lost to an embeddings failure: the item
// is stored without a vector, and a query that cannot be embedded falls back to word matching.
//
// Implementations: SqliteMemoryStore (memory.db, survives restarts) and InMemoryStore (nothing
// survives). Both are safe for concurrent use from several threads; each operation stands alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/agent/store/embeddings.h"
#include "corvantis/core/json.h"

namespace corvantis::agent {

using Namespace = std::vector<std::string>;

struct MemoryItem {
  Namespace ns;
  std::string key;
  core::Json value;
  std::string created_at;  // ISO 8601 UTC
  std::string updated_at;
  std::optional<double> score;  // set by a search with a query
};

struct MemorySearch {
  Namespace prefix;                  // empty: every namespace
  std::optional<std::string> query;  // none: newest first
  std::size_t limit = 10;
  std::size_t offset = 0;
};

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  // Creates or replaces the item (its created_at is kept on replacement). Throws
  // std::invalid_argument for an empty namespace or a label that is empty or holds '\x1f', and
  // std::runtime_error when the storage fails.
  virtual void put(const Namespace& ns, const std::string& key, const core::Json& value) = 0;
  virtual std::optional<MemoryItem> get(const Namespace& ns, const std::string& key) = 0;
  // Deleting an item that does not exist does nothing.
  virtual void remove(const Namespace& ns, const std::string& key) = 0;
  // Items under `search.prefix`: with a query, best match first (items matching no word are left
  // out when there is no index); without, most recently updated first.
  virtual std::vector<MemoryItem> search(const MemorySearch& search) = 0;
  // Distinct namespaces under `prefix`, sorted.
  virtual std::vector<Namespace> list_namespaces(const Namespace& prefix, std::size_t limit = 100,
                                                 std::size_t offset = 0) = 0;
  // The embeddings index this store was opened with.
  virtual const std::optional<IndexConfig>& index() const = 0;
};

core::Json to_json(const MemoryItem& item);

}  // namespace corvantis::agent
