// The memory store over one SQLite file (normally memory.db): table `store` holds the items, keyed by
// the encoded namespace and the key, and `store_vectors` the embedding of each item when the store has
// an index. Thread-safe: one connection, serialised by an internal mutex; embeddings are fetched
// outside it.
#pragma once

#include <filesystem>
#include <memory>

#include "corvantis/agent/store/memory_store.h"

namespace corvantis::agent {

class SqliteMemoryStore : public MemoryStore {
 public:
  // Opens the file (creating it) and checks that it is a database; throws sqlite::SqliteError when
  // either fails. A failure to create the tables is ignored here (the operations then report it).
  // `embedder` is required when `index` is set and ignored otherwise.
  SqliteMemoryStore(const std::filesystem::path& path, std::optional<IndexConfig> index,
                    std::shared_ptr<Embedder> embedder);
  ~SqliteMemoryStore() override;
  SqliteMemoryStore(const SqliteMemoryStore&) = delete;
  SqliteMemoryStore& operator=(const SqliteMemoryStore&) = delete;

  void put(const Namespace& ns, const std::string& key, const core::Json& value) override;
  std::optional<MemoryItem> get(const Namespace& ns, const std::string& key) override;
  void remove(const Namespace& ns, const std::string& key) override;
  std::vector<MemoryItem> search(const MemorySearch& search) override;
  std::vector<Namespace> list_namespaces(const Namespace& prefix, std::size_t limit, std::size_t offset) override;
  const std::optional<IndexConfig>& index() const override { return index_; }

 private:
  struct Impl;
  std::optional<IndexConfig> index_;
  std::shared_ptr<Embedder> embedder_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::agent
