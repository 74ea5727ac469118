// A memory store held in process memory; nothing survives a restart. Used when persistent memory is
// switched off or memory.db cannot be opened. Thread-safe (one internal mutex).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "corvantis/agent/store/memory_store.h"

namespace corvantis::agent {

class InMemoryStore : public MemoryStore {
 public:
  // `embedder` is required when `index` is set and ignored otherwise.
  InMemoryStore(std::optional<IndexConfig> index, std::shared_ptr<Embedder> embedder);

  void put(const Namespace& ns, const std::string& key, const core::Json& value) override;
  std::optional<MemoryItem> get(const Namespace& ns, const std::string& key) override;
  void remove(const Namespace& ns, const std::string& key) override;
  std::vector<MemoryItem> search(const MemorySearch& search) override;
  std::vector<Namespace> list_namespaces(const Namespace& prefix, std::size_t limit, std::size_t offset) override;
  const std::optional<IndexConfig>& index() const override { return index_; }

 private:
  struct Entry {
    MemoryItem item;
    std::vector<float> vector;
  };
  std::optional<IndexConfig> index_;
  std::shared_ptr<Embedder> embedder_;
  std::mutex mutex_;
  std::map<std::pair<Namespace, std::string>, Entry> items_;
};

}  // namespace corvantis::agent
