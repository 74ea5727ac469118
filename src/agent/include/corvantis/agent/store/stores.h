// The process-wide stores: the conversation checkpointer (sqlite_checkpointer.h) and the long-term
// memory store, both opened on first use. Safe from any thread.
#pragma once

#include <memory>

#include "corvantis/agent/store/memory_store.h"

namespace corvantis::agent {

// The memory store, opened on the first call with the embeddings index the environment configures:
// in memory when CORVANTIS_DISABLE_PERSISTENT_MEMORY is on, else memory.db; when memory.db cannot be
// opened, a line "[checkpoint] persistent memory store unavailable, falling back: {error}" goes to
// standard output and an in-memory store is used. Throws std::invalid_argument (before any fallback)
// when CORVANTIS_EMBEDDINGS_DIMS is not an integer. The pointer stays valid for its holder after a
// reset_store().
std::shared_ptr<MemoryStore> get_store();

// Discards the open memory store, so that the next get_store() opens it again with the current
// settings (called after every settings save).
void reset_store();

// Opens the checkpointer, then the memory store, so their connections are ready before the first
// request. Throws what either throws.
void warm_up_stores();

}  // namespace corvantis::agent
